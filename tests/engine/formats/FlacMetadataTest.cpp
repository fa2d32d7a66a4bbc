/*
  ==============================================================================

   FlacMetadataTest.cpp
   Tag carry-over between FLAC files: what readFlacMetadata() takes from a
   source made with flac and metaflac, and what a target holds after
   writeFlacMetadata(), as metaflac sees it.

  ==============================================================================
*/

#include "engine/formats/FlacMetadata.h"
#include "tests/engine/formats/FlacTestFixtures.h"

#include <taglib/attachedpictureframe.h>
#include <taglib/flacfile.h>
#include <taglib/flacpicture.h>
#include <taglib/id3v2tag.h>

#include <gtest/gtest.h>

using namespace pwtest;
using namespace pwtest::flac;

namespace
{

class FlacTagCarryOver : public ::testing::Test
{
protected:
    void SetUp() override
    {
        if (! haveFlacTools())
            GTEST_SKIP() << "flac and metaflac are needed";
    }

    /** A target like the rewriter's new file, but with tags and a picture of its own that must go. */
    juce::File makeTarget()                         { return makeTarget (dir.file ("target.flac")); }
    juce::File makeTarget (const juce::File& file)
    {
        auto target = makeShortFlac (file);
        setTags (target, { "TITLE=old title", "STALE=1" });
        importPicture (target, 3, "image/png", "old cover", pictureBytes (99));
        return target;
    }

    /** Snapshot of the source, written into the target; the write must succeed. */
    sysctl::FlacMetadataSnapshot carryOver (const juce::File& source, const juce::File& target)
    {
        auto snapshot = sysctl::readFlacMetadata (source);
        EXPECT_TRUE (sysctl::writeFlacMetadata (target, snapshot));
        return snapshot;
    }

    static juce::StringArray sorted (juce::StringArray lines)
    {
        lines.removeEmptyStrings();
        lines.sort (false);
        return lines;
    }

    TempDir dir;
};

/** Puts an ID3v2 tag in front of the FLAC stream, as some taggers do. */
void prependId3v2 (const juce::File& file, const juce::String& title,
                   const std::vector<std::pair<TagLib::ID3v2::AttachedPictureFrame::Type, int>>& pictures)
{
    TagLib::ID3v2::Tag tag;

    if (title.isNotEmpty())
        tag.setTitle (TagLib::String (title.toRawUTF8(), TagLib::String::UTF8));

    for (auto& [type, seed] : pictures)
    {
        auto* frame = new TagLib::ID3v2::AttachedPictureFrame();
        frame->setType (type);
        frame->setMimeType ("image/png");
        frame->setDescription (TagLib::String ("APIC " + std::to_string (seed)));
        const auto bytes = pictureBytes (seed);
        frame->setPicture (TagLib::ByteVector ((const char*) bytes.getData(), (unsigned int) bytes.getSize()));
        tag.addFrame (frame);
    }

    const auto rendered = tag.render();
    juce::MemoryBlock data (rendered.data(), rendered.size());
    data.append (readBytes (file).getData(), readBytes (file).getSize());
    ASSERT_TRUE (file.replaceWithData (data.getData(), data.getSize()));
}

} // namespace

//==============================================================================
TEST_F (FlacTagCarryOver, TextsAndPictureOutsideAsciiSurviveUnderNonAsciiPaths)
{
    const auto folder = dir.file (juce::CharPointer_UTF8 ("M\xc3\xbcller \xe6\x9d\xb1\xe4\xba\xac"));
    ASSERT_TRUE (folder.createDirectory());

    const juce::String title (juce::CharPointer_UTF8 ("Caf\xc3\xa9 \xe2\x80\x93 \xe6\x9d\xb1\xe4\xba\xac\xe3\x81\xae\xe5\xa4\x9c"));
    const juce::String description (juce::CharPointer_UTF8 ("Vorderseite \xe8\xa1\xa8\xe7\xb4\x99"));

    auto source = makeShortFlac (folder.getChildFile (juce::CharPointer_UTF8 ("3_L\xc3\xa4ngstes \xe6\x9b\xb2.flac")));
    setTags (source, { "TITLE=" + title,
                       juce::String (juce::CharPointer_UTF8 ("ARTIST=Bj\xc3\xb6rk")),
                       "ARTIST=Second Artist",
                       "ALBUM=Album",
                       "DATE=1999",
                       "TRACKNUMBER=7",
                       "GENRE=Ambient",
                       "COMMENT=first pressing",
                       juce::String (juce::CharPointer_UTF8 ("MOOD=gem\xc3\xbctlich")) });
    importPicture (source, 3, "image/png", description, pictureBytes (1));

    auto target = makeTarget (folder.getChildFile (juce::CharPointer_UTF8 ("3_L\xc3\xa4ngstes \xe6\x9b\xb2_temp.flac")));

    const auto snapshot = carryOver (source, target);

    EXPECT_EQ (snapshot.title, title.toStdString());
    EXPECT_EQ (snapshot.year, 1999u);
    EXPECT_EQ (snapshot.track, 7u);
    EXPECT_EQ (snapshot.pictureType, 3);

    // Every field, multi-valued ones and ones TagLib has no name for included, and nothing else.
    EXPECT_EQ (sorted (exportedTags (target)), sorted (exportedTags (source)));

    const auto pictures = blocksOfType (target, 6);
    ASSERT_EQ (pictures.size(), 1u);
    EXPECT_EQ (pictures[0]["description"], description);
    EXPECT_EQ (pictures[0]["MIME type"], "image/png");
    EXPECT_EQ (exportedPicture (target), pictureBytes (1));
}

//==============================================================================
struct PictureCase
{
    const char* name;
    std::vector<int> types;   // picture blocks of the source, in file order; the seed of each is its index + 1
    int expectedType;         // type of the one picture block of the target; 0 = no picture block
    int expectedSeed;
};

class FlacPictureChoice : public FlacTagCarryOver,
                          public ::testing::WithParamInterface<PictureCase> {};

TEST_P (FlacPictureChoice, KeepsOnePictureAsChosen)
{
    const auto& param = GetParam();
    auto source = makeShortFlac (dir.file ("source.flac"));
    for (size_t i = 0; i < param.types.size(); ++i)
        importPicture (source, param.types[i], "image/png", "picture " + juce::String ((int) i + 1),
                       pictureBytes ((int) i + 1));

    auto target = makeTarget();
    carryOver (source, target);

    const auto pictures = blocksOfType (target, 6);

    if (param.expectedType == 0)
    {
        EXPECT_TRUE (pictures.empty());
        return;
    }

    ASSERT_EQ (pictures.size(), 1u);
    EXPECT_EQ (pictures[0]["type"].getIntValue(), param.expectedType);
    EXPECT_EQ (pictures[0]["description"], "picture " + juce::String (param.expectedSeed));
    EXPECT_EQ (exportedPicture (target), pictureBytes (param.expectedSeed));

    // Dimensions are not carried, whatever the source said.
    for (auto* field : { "width", "height", "depth", "colors" })
        EXPECT_EQ (pictures[0][field].getIntValue(), 0) << field;
}

INSTANTIATE_TEST_SUITE_P (Pictures, FlacPictureChoice, ::testing::Values (
    PictureCase { "FrontCoverAmongOthersWins", { 4, 3, 0 }, 3, 2 },
    PictureCase { "OnlyBackCoverKeepsItsType", { 4 },       4, 1 },
    PictureCase { "TypeOtherBecomesFrontCover", { 0 },      3, 1 },
    PictureCase { "WithoutFrontCoverFirstWins", { 8, 4 },   8, 1 },
    PictureCase { "NoPictureRemovesTargets",    {},         0, 0 }),
    [] (const auto& info) { return std::string (info.param.name); });

//==============================================================================
TEST_F (FlacTagCarryOver, PictureWithoutDescriptionOrMimeTypeGetsDefaults)
{
    auto source = makeShortFlac (dir.file ("source.flac"));
    {
        TagLib::FLAC::File flac (source.getFullPathName().toRawUTF8());
        auto* picture = new TagLib::FLAC::Picture();
        picture->setType (TagLib::FLAC::Picture::FrontCover);
        const auto bytes = pictureBytes (5);
        picture->setData (TagLib::ByteVector ((const char*) bytes.getData(), (unsigned int) bytes.getSize()));
        flac.addPicture (picture);
        ASSERT_TRUE (flac.save());
    }

    auto target = makeTarget();
    carryOver (source, target);

    const auto pictures = blocksOfType (target, 6);
    ASSERT_EQ (pictures.size(), 1u);
    EXPECT_EQ (pictures[0]["description"], "Cover");
    EXPECT_EQ (pictures[0]["MIME type"], "image/jpeg");
    EXPECT_EQ (exportedPicture (target), pictureBytes (5));
}

//==============================================================================
TEST_F (FlacTagCarryOver, Id3v2PictureAndTextsReachTheXiphCommentWhenTheFileHasNone)
{
    auto source = makeShortFlac (dir.file ("source.flac"));
    ASSERT_EQ (metaflac ({ "--remove", "--block-type=VORBIS_COMMENT" }, source).exitCode, 0);
    prependId3v2 (source, "ID3 title",
                  { { TagLib::ID3v2::AttachedPictureFrame::BackCover, 11 },
                    { TagLib::ID3v2::AttachedPictureFrame::FrontCover, 12 } });

    auto target = makeTarget();
    const auto snapshot = carryOver (source, target);

    EXPECT_TRUE (snapshot.title.empty());
    EXPECT_EQ (snapshot.pictureType, 0);
    EXPECT_EQ (exportedTags (target), juce::StringArray ("TITLE=ID3 title"));

    const auto pictures = blocksOfType (target, 6);
    ASSERT_EQ (pictures.size(), 1u);
    EXPECT_EQ (pictures[0]["type"].getIntValue(), 3);
    EXPECT_EQ (pictures[0]["description"], "APIC 12");
    EXPECT_EQ (exportedPicture (target), pictureBytes (12));

    // The ID3v2 tag itself stays behind.
    const auto bytes = readBytes (target);
    ASSERT_GE (bytes.getSize(), 4u);
    EXPECT_EQ (std::memcmp (bytes.getData(), "fLaC", 4), 0);
}

TEST_F (FlacTagCarryOver, Id3v2PictureOfAnotherTypeComesBackAsFrontCover)
{
    auto source = makeShortFlac (dir.file ("source.flac"));
    prependId3v2 (source, {}, { { TagLib::ID3v2::AttachedPictureFrame::Artist, 21 } });

    auto target = makeTarget();
    carryOver (source, target);

    const auto pictures = blocksOfType (target, 6);
    ASSERT_EQ (pictures.size(), 1u);
    EXPECT_EQ (pictures[0]["type"].getIntValue(), 3);
    EXPECT_EQ (exportedPicture (target), pictureBytes (21));
}

TEST_F (FlacTagCarryOver, FlacPictureWinsOverId3v2AndAnEmptyXiphCommentCarriesNoTexts)
{
    auto source = makeShortFlac (dir.file ("source.flac")); // flac leaves an empty Vorbis comment
    importPicture (source, 4, "image/png", "flac back", pictureBytes (31));
    prependId3v2 (source, "ID3 title", { { TagLib::ID3v2::AttachedPictureFrame::FrontCover, 32 } });

    auto target = makeTarget();
    carryOver (source, target);

    EXPECT_TRUE (exportedTags (target).isEmpty());

    const auto pictures = blocksOfType (target, 6);
    ASSERT_EQ (pictures.size(), 1u);
    EXPECT_EQ (pictures[0]["type"].getIntValue(), 4);
    EXPECT_EQ (exportedPicture (target), pictureBytes (31));
}

TEST_F (FlacTagCarryOver, UntaggedSourceLeavesAnEmptyCommentAndNoPicture)
{
    auto source = makeShortFlac (dir.file ("source.flac"));
    auto target = makeTarget();

    const auto snapshot = carryOver (source, target);

    EXPECT_TRUE (snapshot.properties.isEmpty());
    EXPECT_TRUE (snapshot.pictureData.empty());

    const auto comments = blocksOfType (target, 4);
    ASSERT_EQ (comments.size(), 1u);
    EXPECT_EQ (comments[0]["comments"].getIntValue(), 0);
    EXPECT_TRUE (blocksOfType (target, 6).empty());
    EXPECT_EQ (testStream (target).exitCode, 0);
}

//==============================================================================
TEST_F (FlacTagCarryOver, MissingOrDamagedFilesGiveAnEmptySnapshotAndAFailedWrite)
{
    sysctl::FlacMetadataSnapshot tagged;
    tagged.title = "must not be lost silently";
    LogCapture log;

    const auto missing = dir.file (juce::CharPointer_UTF8 ("fehlt \xc3\xa4.flac"));
    const auto fromMissing = sysctl::readFlacMetadata (missing);
    EXPECT_TRUE (fromMissing.title.empty());
    EXPECT_TRUE (log.contains ("WARNING: FLAC file could not be opened for metadata reading: " + missing.getFullPathName()));

    EXPECT_FALSE (sysctl::writeFlacMetadata (missing, tagged));
    EXPECT_TRUE (log.contains ("WARNING: Failed to open FLAC file for writing: " + missing.getFullPathName()));
    EXPECT_FALSE (missing.exists());

    // TagLib opens any file; one that is not FLAC has nothing to read and cannot be saved.
    const auto notFlac = dir.file ("not really.flac");
    ASSERT_TRUE (notFlac.replaceWithText ("this is not a FLAC stream, just text long enough to be read"));
    const auto before = readBytes (notFlac);

    const auto snapshot = sysctl::readFlacMetadata (notFlac);
    EXPECT_TRUE (snapshot.properties.isEmpty());
    EXPECT_TRUE (snapshot.pictureData.empty());
    EXPECT_EQ (snapshot.year, 0u);

    EXPECT_FALSE (sysctl::writeFlacMetadata (notFlac, tagged));
    EXPECT_TRUE (log.contains ("WARNING: Failed to save metadata for FLAC file: " + notFlac.getFullPathName()));
    EXPECT_EQ (readBytes (notFlac), before);
}
