/*
  ==============================================================================

   FlacMetadata.cpp

  ==============================================================================
*/

#include "engine/formats/FlacMetadata.h"

#include <taglib/attachedpictureframe.h>
#include <taglib/flacfile.h>
#include <taglib/flacpicture.h>
#include <taglib/id3v2tag.h>
#include <taglib/xiphcomment.h>

namespace sysctl
{

namespace
{

std::string toUtf8 (const TagLib::String& text)
{
    return text.to8Bit (true);
}

TagLib::String fromUtf8 (const std::string& text)
{
    return TagLib::String (text, TagLib::String::UTF8);
}

/** Opens a FLAC file through TagLib with every character of its path kept. */
std::unique_ptr<TagLib::FLAC::File> openFlacFile (const juce::File& file)
{
    return std::make_unique<TagLib::FLAC::File> (file.getFullPathName().toRawUTF8(), true,
                                                 TagLib::AudioProperties::Average);
}

void readXiphFields (TagLib::Ogg::XiphComment& xiph, FlacMetadataSnapshot& snapshot)
{
    snapshot.title   = toUtf8 (xiph.title());
    snapshot.artist  = toUtf8 (xiph.artist());
    snapshot.album   = toUtf8 (xiph.album());
    snapshot.comment = toUtf8 (xiph.comment());
    snapshot.genre   = toUtf8 (xiph.genre());
    snapshot.year    = xiph.year();
    snapshot.track   = xiph.track();

    // The comment's own fields win over the merged view of all the file's tags,
    // also when the comment is empty.
    snapshot.properties = xiph.properties();
}

void readFlacPicture (const TagLib::List<TagLib::FLAC::Picture*>& pictures, FlacMetadataSnapshot& snapshot)
{
    const TagLib::FLAC::Picture* chosen = nullptr;

    for (auto* picture : pictures)
    {
        if (picture != nullptr && picture->type() == TagLib::FLAC::Picture::FrontCover)
        {
            chosen = picture;
            break;
        }
    }

    if (chosen == nullptr)
    {
        for (auto* picture : pictures)
        {
            if (picture != nullptr)
            {
                chosen = picture;
                break;
            }
        }
    }

    if (chosen == nullptr)
        return;

    const auto data = chosen->data();
    snapshot.pictureData.assign (data.data(), data.data() + data.size());
    snapshot.pictureMimeType = toUtf8 (chosen->mimeType());
    snapshot.pictureDescription = toUtf8 (chosen->description());
    snapshot.pictureType = (int32_t) chosen->type();
}

void readId3v2Picture (const TagLib::ID3v2::Tag& tag, FlacMetadataSnapshot& snapshot)
{
    const auto& frames = tag.frameList ("APIC");

    if (frames.isEmpty())
        return;

    const TagLib::ID3v2::AttachedPictureFrame* chosen = nullptr;

    for (auto* frame : frames)
    {
        auto* pictureFrame = dynamic_cast<const TagLib::ID3v2::AttachedPictureFrame*> (frame);

        if (pictureFrame != nullptr && pictureFrame->type() == TagLib::ID3v2::AttachedPictureFrame::FrontCover)
        {
            chosen = pictureFrame;
            break;
        }
    }

    if (chosen == nullptr)
        chosen = dynamic_cast<const TagLib::ID3v2::AttachedPictureFrame*> (frames.front());

    if (chosen == nullptr)
        return;

    const auto data = chosen->picture();
    snapshot.pictureData.assign (data.data(), data.data() + data.size());
    snapshot.pictureMimeType = toUtf8 (chosen->mimeType());
    snapshot.pictureDescription = toUtf8 (chosen->description());
}

void collectMetadata (TagLib::FLAC::File& flac, FlacMetadataSnapshot& snapshot)
{
    snapshot.properties = flac.properties();

    // TagLib may hand out an empty comment object for a file that has none on
    // disk; only a comment that the file really holds replaces the merged view.
    if (flac.hasXiphComment())
        if (auto* xiph = flac.xiphComment (false))
            readXiphFields (*xiph, snapshot);

    readFlacPicture (flac.pictureList(), snapshot);

    if (snapshot.pictureData.empty() && flac.hasID3v2Tag())
        if (auto* id3 = flac.ID3v2Tag (false))
            readId3v2Picture (*id3, snapshot);
}

void writeXiphFields (TagLib::Ogg::XiphComment& xiph, const FlacMetadataSnapshot& snapshot)
{
    xiph.removeAllFields();

    if (! snapshot.title.empty())   xiph.setTitle (fromUtf8 (snapshot.title));
    if (! snapshot.artist.empty())  xiph.setArtist (fromUtf8 (snapshot.artist));
    if (! snapshot.album.empty())   xiph.setAlbum (fromUtf8 (snapshot.album));
    if (snapshot.year != 0)         xiph.setYear (snapshot.year);
    if (! snapshot.comment.empty()) xiph.setComment (fromUtf8 (snapshot.comment));
    if (! snapshot.genre.empty())   xiph.setGenre (fromUtf8 (snapshot.genre));
    if (snapshot.track != 0)        xiph.setTrack (snapshot.track);

    if (! snapshot.properties.isEmpty())
        xiph.setProperties (snapshot.properties); // fields it cannot hold are dropped
}

void applyMetadata (TagLib::FLAC::File& flac, const FlacMetadataSnapshot& snapshot)
{
    if (auto* xiph = flac.xiphComment (true))
        writeXiphFields (*xiph, snapshot);

    if (snapshot.pictureData.empty())
    {
        if (! flac.pictureList().isEmpty())
            flac.removePictures();

        return;
    }

    flac.removePictures();

    auto picture = std::make_unique<TagLib::FLAC::Picture>();
    picture->setData (TagLib::ByteVector (snapshot.pictureData.data(),
                                          (unsigned int) snapshot.pictureData.size()));
    picture->setDescription (fromUtf8 (snapshot.pictureDescription.empty() ? std::string ("Cover")
                                                                           : snapshot.pictureDescription));
    picture->setMimeType (fromUtf8 (snapshot.pictureMimeType.empty() ? std::string ("image/jpeg")
                                                                     : snapshot.pictureMimeType));
    picture->setType (snapshot.pictureType > 0 ? (TagLib::FLAC::Picture::Type) snapshot.pictureType
                                               : TagLib::FLAC::Picture::FrontCover);

    flac.addPicture (picture.release()); // the file owns it from here on
}

} // namespace

//==============================================================================
FlacMetadataSnapshot readFlacMetadata (const juce::File& file)
{
    FlacMetadataSnapshot snapshot;
    auto flac = openFlacFile (file);

    if (! flac->isOpen())
    {
        juce::Logger::writeToLog ("WARNING: FLAC file could not be opened for metadata reading: "
                                  + file.getFullPathName());
        return snapshot;
    }

    collectMetadata (*flac, snapshot);
    return snapshot;
}

bool writeFlacMetadata (const juce::File& file, FlacMetadataSnapshot snapshot)
{
    auto flac = openFlacFile (file);

    if (! flac->isOpen())
    {
        juce::Logger::writeToLog ("WARNING: Failed to open FLAC file for writing: " + file.getFullPathName());
        return false;
    }

    applyMetadata (*flac, snapshot);

    if (! flac->save())
    {
        juce::Logger::writeToLog ("WARNING: Failed to save metadata for FLAC file: " + file.getFullPathName());
        return false;
    }

    return true;
}

} // namespace sysctl
