/*
  ==============================================================================

   FlacMetadata.cpp

  ==============================================================================
*/

#include "engine/formats/FlacMetadata.h"

#include "engine/decoding/FlacDecoder.h"

#include <FLAC/format.h>

#include <taglib/attachedpictureframe.h>
#include <taglib/flacfile.h>
#include <taglib/id3v2tag.h>
#include <taglib/tpropertymap.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <stdexcept>

namespace sysctl
{

namespace
{

struct MetadataError  : std::runtime_error
{
    using std::runtime_error::runtime_error;
};

//==============================================================================
/** Reads the little-endian 32-bit lengths of a Vorbis comment. */
class LittleEndianReader
{
public:
    explicit LittleEndianReader (const juce::MemoryBlock& block)
        : data (static_cast<const juce::uint8*> (block.getData())), size (block.getSize()) {}

    /** The next 32-bit number; throws when the comment ends before it. */
    juce::uint32 next()
    {
        if (size - position < 4)
            throw MetadataError ("its Vorbis comment is damaged");

        const auto value = juce::ByteOrder::littleEndianInt (data + position);
        position += 4;
        return value;
    }

    /** The next length; throws when it, or the bytes it announces, run past the end. */
    size_t lengthOfNext()
    {
        const auto length = (size_t) next();

        if (length > size - position)
            throw MetadataError ("its Vorbis comment is damaged");

        return length;
    }

    size_t position = 0;
    const juce::uint8* const data;
    const size_t size;
};

bool isReplayGainField (const juce::uint8* entry, size_t length)
{
    static constexpr char prefix[] = "REPLAYGAIN_";
    constexpr size_t prefixLength = sizeof (prefix) - 1;

    if (length < prefixLength)
        return false;

    for (size_t i = 0; i < prefixLength; ++i)
        if (juce::CharacterFunctions::toUpperCase ((juce::juce_wchar) entry[i]) != (juce::juce_wchar) prefix[i])
            return false;

    return true;
}

void appendLittleEndian (juce::MemoryOutputStream& out, size_t value)
{
    out.writeInt ((int) (juce::uint32) value);   // MemoryOutputStream writes little-endian
}

void appendBigEndian (juce::MemoryOutputStream& out, size_t value)
{
    out.writeIntBigEndian ((int) (juce::uint32) value);
}

//==============================================================================
/** A Vorbis comment body with the given vendor string and "KEY=value" fields. */
juce::MemoryBlock makeVorbisComment (const std::string& vendor, const std::vector<std::string>& fields)
{
    juce::MemoryOutputStream out;
    appendLittleEndian (out, vendor.size());
    out.write (vendor.data(), vendor.size());
    appendLittleEndian (out, fields.size());

    for (auto& field : fields)
    {
        appendLittleEndian (out, field.size());
        out.write (field.data(), field.size());
    }

    return out.getMemoryBlock();
}

/** A key that a Vorbis comment can hold: ASCII 0x20 to 0x7D, '=' excluded. */
bool isValidFieldName (const TagLib::String& key)
{
    return ! key.isEmpty()
        && std::all_of (key.begin(), key.end(), [] (wchar_t c) { return c >= 0x20 && c <= 0x7d && c != '='; });
}

/** The Vorbis comment for a file that has none: the texts of its ID3 tags, one field
    per value, keys in upper case and in sorted order. */
juce::MemoryBlock commentFromTags (const TagLib::PropertyMap& properties)
{
    std::vector<std::string> fields;

    for (const auto& [key, values] : properties)
        if (isValidFieldName (key))
            for (const auto& value : values)
                fields.push_back (key.upper().to8Bit (true) + "=" + value.to8Bit (true));

    return makeVorbisComment (FLAC__VENDOR_STRING, fields);
}

/** A picture block for the chosen APIC frame of an ID3v2 tag, or nothing when it has none. */
std::optional<juce::MemoryBlock> pictureFromId3v2 (const TagLib::ID3v2::Tag& tag)
{
    const auto& frames = tag.frameList ("APIC");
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

    if (chosen == nullptr && ! frames.isEmpty())
        chosen = dynamic_cast<const TagLib::ID3v2::AttachedPictureFrame*> (frames.front());

    if (chosen == nullptr)
        return std::nullopt;

    auto mimeType = chosen->mimeType().to8Bit (true);
    auto description = chosen->description().to8Bit (true);
    const auto data = chosen->picture();

    if (mimeType.empty())
        mimeType = "image/jpeg";

    if (description.empty())
        description = "Cover";

    juce::MemoryOutputStream out;
    appendBigEndian (out, 3);   // front cover
    appendBigEndian (out, mimeType.size());
    out.write (mimeType.data(), mimeType.size());
    appendBigEndian (out, description.size());
    out.write (description.data(), description.size());

    for (int i = 0; i < 4; ++i)
        appendBigEndian (out, 0);   // width, height, depth, colours: not known

    appendBigEndian (out, data.size());
    out.write (data.data(), data.size());
    return out.getMemoryBlock();
}

//==============================================================================
/** Skips ID3v2 tags in front of the stream, as the decoder does, and reads "fLaC".
    Returns true when there was such a tag. */
bool findStream (juce::InputStream& in)
{
    const auto start = FlacDecoder::findStreamStart (in);

    if (start < 0 || ! in.setPosition (start + 4))
        throw MetadataError ("it is not a FLAC stream");

    return start > 0;
}

/** The metadata blocks of the stream that a copy carries (all but STREAMINFO, SEEKTABLE and
    PADDING, which are passed over unread), in order; notes whether an ID3v2 tag came first. */
std::vector<FlacMetadataBlock> readBlocks (juce::InputStream& in, bool& hadId3v2)
{
    hadId3v2 = findStream (in);

    const auto total = in.getTotalLength();
    std::vector<FlacMetadataBlock> blocks;

    for (bool last = false; ! last;)
    {
        juce::uint8 header[4] = {};

        if (in.read (header, 4) != 4)
            throw MetadataError ("its metadata ends early");

        last = (header[0] & 0x80) != 0;
        const auto type = header[0] & 0x7f;
        const auto length = (size_t) ((header[1] << 16) | (header[2] << 8) | header[3]);

        if (type == 127)
            throw MetadataError ("it has a metadata block of the invalid type 127");

        // The length is checked against the file before anything is allocated for it.
        if ((juce::int64) length > total - in.getPosition())
            throw MetadataError ("a metadata block runs past the end of the file");

        if (type == FlacBlockType::streamInfo || type == FlacBlockType::seekTable || type == FlacBlockType::padding)
        {
            if (! in.setPosition (in.getPosition() + (juce::int64) length))
                throw MetadataError ("its metadata ends early");

            continue;
        }

        FlacMetadataBlock block;
        block.type = type;
        block.body.setSize (length);

        if (in.read (block.body.getData(), (int) length) != (int) length)
            throw MetadataError ("its metadata ends early");

        blocks.push_back (std::move (block));
    }

    return blocks;
}

bool hasBlockOfType (const std::vector<FlacMetadataBlock>& blocks, int type)
{
    return std::any_of (blocks.begin(), blocks.end(), [type] (const auto& b) { return b.type == type; });
}

/** Adds what the file's ID3 tags hold where the stream has no Vorbis comment or no picture. */
void addFromId3Tags (const juce::File& file, bool hasId3v2, std::vector<FlacMetadataBlock>& carried)
{
    const auto needComment = ! hasBlockOfType (carried, FlacBlockType::vorbisComment);
    const auto mayNeedPicture = hasId3v2 && ! hasBlockOfType (carried, FlacBlockType::picture);

    TagLib::PropertyMap properties;
    std::optional<juce::MemoryBlock> picture;

    if (needComment || mayNeedPicture)
    {
        // TagLib reads the ID3 tags before the FLAC metadata, so they are there even
        // when it cannot parse the rest of the file.
        TagLib::FLAC::File tagged (file.getFullPathName().toRawUTF8(), false);

        if (needComment)
            properties = tagged.properties();

        if (mayNeedPicture)
            if (auto* id3 = tagged.ID3v2Tag (false))
                picture = pictureFromId3v2 (*id3);
    }

    if (needComment)
        carried.insert (carried.begin(), { FlacBlockType::vorbisComment, commentFromTags (properties) });

    if (picture.has_value())
        carried.push_back ({ FlacBlockType::picture, std::move (*picture) });
}

/** A Vorbis comment body without its REPLAYGAIN_* fields (any letter case); every
    other byte as it was. Throws std::runtime_error when its lengths do not add up.
*/
juce::MemoryBlock withoutReplayGainFields (const juce::MemoryBlock& vorbisComment)
{
    LittleEndianReader reader (vorbisComment);
    reader.position += reader.lengthOfNext();   // vendor string

    const auto countPosition = reader.position;
    const auto numFields = reader.next();

    struct Range { size_t start, length; };
    std::vector<Range> kept;
    bool removedAny = false;

    for (juce::uint32 i = 0; i < numFields; ++i)
    {
        const auto length = reader.lengthOfNext();
        const auto start = reader.position;
        reader.position += length;

        if (isReplayGainField (reader.data + start, length))
            removedAny = true;
        else
            kept.push_back ({ start - 4, length + 4 });
    }

    if (! removedAny)
        return vorbisComment;

    juce::MemoryOutputStream out;
    out.write (reader.data, countPosition);
    appendLittleEndian (out, kept.size());

    for (auto& range : kept)
        out.write (reader.data + range.start, range.length);

    // Whatever follows the fields stays as it was.
    out.write (reader.data + reader.position, reader.size - reader.position);
    return out.getMemoryBlock();
}

} // namespace

//==============================================================================
FlacMetadataSnapshot readFlacMetadata (const juce::File& file)
{
    try
    {
        juce::FileInputStream in (file);

        if (! in.openedOk())
            throw MetadataError ("it cannot be opened");

        juce::BufferedInputStream buffered (in, 1 << 16);
        FlacMetadataSnapshot snapshot;
        bool hasId3v2 = false;

        for (auto& block : readBlocks (buffered, hasId3v2))
        {
            // A block of these types cannot be empty: one that is holds nothing, and carried
            // over it would keep tag readers from reading the new file as it kept them from
            // reading this one.
            if (block.body.isEmpty())
            {
                juce::Logger::writeToLog ("Left out an empty metadata block of type " + juce::String (block.type)
                                          + " of FLAC file: " + file.getFullPathName());
                continue;
            }

            if (block.type == FlacBlockType::vorbisComment)
                block.body = withoutReplayGainFields (block.body);

            snapshot.blocks.push_back (std::move (block));
        }

        addFromId3Tags (file, hasId3v2, snapshot.blocks);
        return snapshot;
    }
    catch (const MetadataError& e)
    {
        throw std::runtime_error (("Failed to read the metadata of FLAC file: " + file.getFullPathName()
                                   + " (" + e.what() + ")").toStdString());
    }
}

} // namespace sysctl
