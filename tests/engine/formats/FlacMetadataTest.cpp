/*
  ==============================================================================

   FlacMetadataTest.cpp
   Metadata carried over from a FLAC working copy to its re-encoded file:
   sources made with flac and metaflac (and blocks put in by hand), levelled by
   the rewriter, and what metaflac then sees in the new file.

  ==============================================================================
*/

#include "engine/formats/FlacFileProcessingStrategy.h"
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

// Fixture for the tests that level a FLAC copy and compare its metadata with the source's. Each
// test gets its own TempDir, and every test is skipped when the flac and metaflac tools are
// missing, since the sources are built and inspected with them.
class FlacTagCarryOver : public ::testing::Test
{
protected:
    void SetUp() override
    {
        if (! haveFlacTools())
            GTEST_SKIP() << "flac and metaflac are needed";
    }

    /** A copy of the source levelled by -1 dB through the rewriter, as a working copy is. */
    juce::File levelled (const juce::File& source)
    {
        // The copy sits next to the source under a prefixed name, so it shares the source's
        // folder, including any non-ASCII path. Only the copy is rewritten, so the source stays
        // available as the reference.
        const auto working = source.getSiblingFile ("levelled " + source.getFileName());
        // EXPECT rather than ASSERT, because a fatal assertion can only return from a void
        // function and this helper returns a file.
        EXPECT_TRUE (source.copyFileTo (working));
        // -1 dB becomes a linear gain of about 0.891. The rewriter works on the file in place, so
        // the metadata checks that follow see the re-encoded file.
        sysctl::FlacFileProcessingStrategy().process (working, juce::Decibels::decibelsToGain (-1.0f), nullptr);

        // Checks that the rewritten stream decodes cleanly before any metadata is compared, so a
        // broken encode fails here rather than showing up as a puzzling metadata mismatch.
        const auto test = testStream (working);
        EXPECT_EQ (test.exitCode, 0) << test.output;
        return working;
    }

    /** metaflac's listing of the blocks that are carried (all but STREAMINFO, SEEKTABLE and
        PADDING), without block numbers and last flags: every byte of every block shows in it. */
    static juce::StringArray carriedListing (const juce::File& file)
    {
        // The hexdump format makes APPLICATION payloads appear byte by byte in the listing, so
        // comparing listings also compares their contents.
        const auto result = metaflac ({ "--list", "--except-block-type=STREAMINFO,SEEKTABLE,PADDING",
                                        "--application-data-format=hexdump" }, file);
        EXPECT_EQ (result.exitCode, 0) << result.output;

        juce::StringArray lines;
        // Block numbers and last flags are dropped because they depend on where the excluded
        // SEEKTABLE and PADDING blocks sit. They can differ between source and target even when
        // every carried block is identical.
        for (auto& line : juce::StringArray::fromLines (result.output.trimEnd()))
            if (! line.startsWith ("METADATA block #") && ! line.startsWith ("  is last:"))
                lines.add (line);
        return lines;
    }

    /** The Vorbis comment fields exactly as stored, one per line, in their order. */
    static juce::MemoryBlock rawTags (const juce::File& file)
    {
        // Exports to one fixed sibling file and deletes it before and after, so a stale export
        // from an earlier call cannot be read by mistake.
        const auto out = file.getSiblingFile ("exported_tags.txt");
        out.deleteFile();
        EXPECT_EQ (metaflac ({ "--export-tags-to=" + out.getFullPathName() }, file).exitCode, 0);
        // The bytes are returned as they are rather than as a String, so a field that is not valid
        // UTF-8 reaches the comparison unconverted.
        auto bytes = readBytes (out);
        out.deleteFile();
        return bytes;
    }

    // Drops empty lines and sorts case-sensitively, so two listings match on their content
    // whatever order the fields are in.
    static juce::StringArray sorted (juce::StringArray lines)
    {
        lines.removeEmptyStrings();
        lines.sort (false);
        return lines;
    }

    /** The picture blocks as metaflac lists them, with the bytes of each. */
    static std::vector<std::pair<Block, juce::MemoryBlock>> picturesOf (const juce::File& file)
    {
        std::vector<std::pair<Block, juce::MemoryBlock>> pictures;
        // Index i doubles as metaflac's --block-number, so listBlocks has to list every block,
        // STREAMINFO included, in file order.
        const auto blocks = listBlocks (file);

        for (size_t i = 0; i < blocks.size(); ++i)
        {
            // Type 6 is PICTURE in the FLAC block numbering.
            if (blocks[i].type != 6)
                continue;

            // The same scratch file is reused for each picture and deleted around each export, so
            // each pair holds only the bytes of its own block.
            const auto out = file.getSiblingFile ("picture.bin");
            out.deleteFile();
            EXPECT_EQ (metaflac ({ "--block-number=" + juce::String ((int) i), "--export-picture-to=" + out.getFullPathName() },
                                 file).exitCode, 0);
            pictures.emplace_back (blocks[i], readBytes (out));
            out.deleteFile();
        }

        return pictures;
    }

    // Scratch directory for the test's files.
    TempDir dir;
};

/** Adds a picture block through TagLib, which leaves out what it is not given. */
void addPictureWithTagLib (const juce::File& file, TagLib::FLAC::Picture::Type type, const juce::MemoryBlock& bytes)
{
    // TagLib writes only the type and data it is given here, which produces a picture block with
    // an empty description and an empty MIME type. No tool used elsewhere in these tests builds
    // such a block.
    TagLib::FLAC::File flac (file.getFullPathName().toRawUTF8());
    auto* picture = new TagLib::FLAC::Picture();
    picture->setType (type);
    picture->setData (TagLib::ByteVector ((const char*) bytes.getData(), (unsigned int) bytes.getSize()));
    flac.addPicture (picture);
    ASSERT_TRUE (flac.save());
}

} // namespace

//==============================================================================
TEST_F (FlacTagCarryOver, TextsAndPictureOutsideAsciiSurviveUnderNonAsciiPaths)
{
    // Both the folder and the file name are non-ASCII UTF-8, so the rewriter has to handle paths
    // that are not plain ASCII on every step.
    const auto folder = dir.file (juce::CharPointer_UTF8 ("M\xc3\xbcller \xe6\x9d\xb1\xe4\xba\xac"));
    ASSERT_TRUE (folder.createDirectory());

    const juce::String title (juce::CharPointer_UTF8 ("Caf\xc3\xa9 \xe2\x80\x93 \xe6\x9d\xb1\xe4\xba\xac\xe3\x81\xae\xe5\xa4\x9c"));
    const juce::String description (juce::CharPointer_UTF8 ("Vorderseite \xe8\xa1\xa8\xe7\xb4\x99"));

    auto source = makeShortFlac (folder.getChildFile (juce::CharPointer_UTF8 ("3_L\xc3\xa4ngstes \xe6\x9b\xb2.flac")));
    // The fields include two ARTIST values and a MOOD field with no standard mapping, to check
    // that duplicates and unusual names both survive.
    setTags (source, { "TITLE=" + title,
                       juce::String (juce::CharPointer_UTF8 ("ARTIST=Bj\xc3\xb6rk")),
                       "ARTIST=Second Artist",
                       "ALBUM=Album",
                       "DATE=1999",
                       "TRACKNUMBER=7",
                       "GENRE=Ambient",
                       "COMMENT=first pressing",
                       juce::String (juce::CharPointer_UTF8 ("MOOD=gem\xc3\xbctlich")) });
    // Picture type 3 is a front cover, and its description is non-ASCII.
    importPicture (source, 3, "image/png", description, pictureBytes (1));

    const auto target = levelled (source);

    // Every field, multi-valued ones and ones TagLib has no name for included, and nothing else.
    EXPECT_EQ (sorted (exportedTags (target)), sorted (exportedTags (source)));

    // Exactly one picture block must come out, with its description and MIME type unchanged.
    const auto pictures = blocksOfType (target, 6);
    ASSERT_EQ (pictures.size(), 1u);
    EXPECT_EQ (pictures[0]["description"], description);
    EXPECT_EQ (pictures[0]["MIME type"], "image/png");
    EXPECT_EQ (exportedPicture (target), pictureBytes (1));
}

//==============================================================================
TEST_F (FlacTagCarryOver, EveryBlockButStreamInfoSeekTableAndPaddingIsCarriedByteForByte)
{
    // A 3-second stereo sine, long enough for a seek table with points every second and for the
    // cue index at 40 CD frames.
    auto source = makeFlac (dir.file ("source.flac"), makeSine (440.0, -10.0, 3.0, 44100.0, 2));
    setTags (source, { "TITLE=All of it", "ARTIST=Someone", "ARTIST=Someone Else" });
    importPicture (source, 4, "image/png", "back", pictureBytes (1));
    importPicture (source, 3, "image/jpeg", "front", pictureBytes (2, 5000));
    importPicture (source, 0, "image/gif", "other", pictureBytes (3));
    // After this TagLib save the source has four picture blocks, and one of them has no
    // description or MIME type.
    addPictureWithTagLib (source, TagLib::FLAC::Picture::Artist, pictureBytes (4));   // no description, no MIME type
    ASSERT_EQ (metaflac ({ "--add-seekpoint=1s" }, source).exitCode, 0);              // TagLib dropped flac's

    // A CD sheet of two tracks (the second at 40 CD frames), as metaflac imports it.
    const auto cue = dir.file ("sheet.cue");
    // At 75 CD frames per second, 00:00:40 puts track 2 at about 0.53 s, well inside the 3-second
    // stream.
    ASSERT_TRUE (cue.replaceWithText ("FILE \"source.wav\" WAVE\n  TRACK 01 AUDIO\n    INDEX 01 00:00:00\n"
                                      "  TRACK 02 AUDIO\n    INDEX 01 00:00:40\n"));
    const auto imported = metaflac ({ "--import-cuesheet-from=" + cue.getFullPathName() }, source);
    ASSERT_EQ (imported.exitCode, 0) << imported.output;

    // An APPLICATION block and one of a type that no program knows yet.
    juce::MemoryBlock application ("PWtx", 4);
    application.append (pictureBytes (5, 40).getData(), 40);
    // insertBlock takes a block type: 2 is APPLICATION and 42 is a type with no defined meaning.
    insertBlock (source, 2, application);
    insertBlock (source, 42, pictureBytes (6, 25));

    // Type 3 is SEEKTABLE. This confirms that the seekpoint step left exactly one seek table in
    // the source.
    ASSERT_EQ (blocksOfType (source, 3).size(), 1u);
    const auto before = carriedListing (source);
    // More than 40 lines guarantees that the listing really covers the many carried blocks, so
    // equality is not a match between two near-empty listings.
    ASSERT_GT (before.size(), 40);

    const auto target = levelled (source);

    EXPECT_EQ (carriedListing (target), before);

    // Exporting the cue sheet checks the carried CUESHEET block through metaflac's own parser, on
    // top of the raw listing.
    const auto sheet = [] (const juce::File& f)
    {
        const auto result = metaflac ({ "--export-cuesheet-to=-" }, f);
        EXPECT_EQ (result.exitCode, 0) << result.output;
        // The first line is dropped because it names the file, and the names of source and target
        // differ.
        return result.output.fromFirstOccurrenceOf ("\n", false, false);   // after the line that names the file
    };
    EXPECT_EQ (sheet (target), sheet (source));
    // Guards against both exports being equally empty or wrong: the track 2 index must actually be
    // there.
    EXPECT_TRUE (sheet (target).contains ("INDEX 01 00:00:40"));
}

//==============================================================================
struct PictureCase
{
    // Used as the suffix of the generated test name, so it must be unique and a valid identifier.
    const char* name;
    std::vector<int> types;   // picture blocks of the source, in file order; the seed of each is its index + 1
};

// Runs the fixture's checks once for each PictureCase.
class FlacPictures : public FlacTagCarryOver,
                     public ::testing::WithParamInterface<PictureCase> {};

TEST_P (FlacPictures, EveryPictureIsCarriedAsItIs)
{
    // Every picture, in its order, with its type, description, MIME type and dimensions.
    const auto& param = GetParam();
    // Pictures are imported in the order of types, with descriptions "picture 1", "picture 2" and
    // so on. For example, { 4, 3, 0 } imports a back cover from seed 1, a front cover from seed 2
    // and an "other" from seed 3.
    auto source = makeShortFlac (dir.file ("source.flac"));
    for (size_t i = 0; i < param.types.size(); ++i)
        importPicture (source, param.types[i], "image/png", "picture " + juce::String ((int) i + 1),
                       pictureBytes ((int) i + 1));

    const auto target = levelled (source);
    const auto expected = picturesOf (source);
    const auto pictures = picturesOf (target);

    // With the NoPicture case both counts are zero and the loop does not run.
    ASSERT_EQ (pictures.size(), param.types.size());
    for (size_t i = 0; i < pictures.size(); ++i)
    {
        SCOPED_TRACE (i);
        // Compares every field metaflac reports, so any reordering, retyping or rewritten field
        // fails here.
        EXPECT_EQ (pictures[i].first.fields, expected[i].first.fields);
        EXPECT_EQ (pictures[i].first["type"].getIntValue(), param.types[i]);
        // A non-zero width shows that the dimensions stored in the source block are carried over
        // rather than reset.
        EXPECT_EQ (pictures[i].first["width"].getIntValue(), 16);
        // The exported bytes must equal the image built from seed i + 1, which also proves the
        // picture order was kept.
        EXPECT_EQ (pictures[i].second, pictureBytes ((int) i + 1));
    }
}

// Test names come from PictureCase::name. WithoutFrontCover uses types 8 and 4, so no front cover
// is present.
INSTANTIATE_TEST_SUITE_P (Pictures, FlacPictures, ::testing::Values (
    PictureCase { "FrontBackAndOther",  { 4, 3, 0 } },
    PictureCase { "OnlyBackCover",      { 4 } },
    PictureCase { "TypeOther",          { 0 } },
    PictureCase { "WithoutFrontCover",  { 8, 4 } },
    PictureCase { "NoPicture",          {} }),
    [] (const auto& info) { return std::string (info.param.name); });

TEST_F (FlacTagCarryOver, PictureWithoutDescriptionOrMimeTypeIsCarriedWithoutThem)
{
    auto source = makeShortFlac (dir.file ("source.flac"));
    // Front cover with only a type and data, set through TagLib.
    addPictureWithTagLib (source, TagLib::FLAC::Picture::FrontCover, pictureBytes (5));

    const auto target = levelled (source);

    const auto pictures = blocksOfType (target, 6);
    ASSERT_EQ (pictures.size(), 1u);
    // The empty description and MIME type stay empty in the target; nothing is filled in for them.
    EXPECT_EQ (pictures[0]["description"], "");
    EXPECT_EQ (pictures[0]["MIME type"], "");
    EXPECT_EQ (exportedPicture (target), pictureBytes (5));
}

//==============================================================================
TEST_F (FlacTagCarryOver, ReplayGainFieldsGoInAnyLetterCaseAndTheRestStaysByteForByte)
{
    auto source = makeShortFlac (dir.file ("source.flac"));
    // Removing flac's own comment block leaves the hand-built block below as the only Vorbis
    // comment.
    ASSERT_EQ (metaflac ({ "--remove", "--block-type=VORBIS_COMMENT" }, source).exitCode, 0);

    // Put in by hand: one value is Latin-1, not UTF-8, and must not be "repaired".
    const std::vector<std::string> fields { "TITLE=Levelled",
                                            "REPLAYGAIN_TRACK_GAIN=-7.03 dB",
                                            "replaygain_track_peak=0.98",
                                            "ARTIST=Bj\xf6rk",
                                            "ReplayGain_Album_Gain=-6.50 dB",
                                            "REPLAYGAIN_ALBUM_PEAK=1.00",
                                            "REPLAYGAIN_REFERENCE_LOUDNESS=89.0 dB",
                                            "REPLAYGAINX=not one of them",
                                            "MY_REPLAYGAIN_NOTE=nor this",
                                            "COMMENT=" };
    // Builds a Vorbis comment block in its on-disk layout: a little-endian 32-bit vendor length,
    // the 7-byte vendor, a 32-bit field count, then each field prefixed by its 32-bit length.
    // JUCE's writeInt writes little-endian.
    juce::MemoryOutputStream comment;
    comment.writeInt (7);
    comment.write ("TheTool", 7);
    comment.writeInt ((int) fields.size());
    for (auto& field : fields)
    {
        comment.writeInt ((int) field.size());
        comment.write (field.data(), field.size());
    }
    // Type 4 is VORBIS_COMMENT, so the hand-built block replaces the removed one.
    insertBlock (source, 4, comment.getMemoryBlock());

    const auto target = levelled (source);

    // All five ReplayGain fields are gone, whatever their letter case. Names that only start with
    // or contain REPLAYGAIN are kept, as is the field with an empty value, and the remaining
    // fields keep their order.
    const char expected[] = "TITLE=Levelled\n"
                            "ARTIST=Bj\xf6rk\n"
                            "REPLAYGAINX=not one of them\n"
                            "MY_REPLAYGAIN_NOTE=nor this\n"
                            "COMMENT=\n";
    // sizeof(expected) - 1 leaves out the string's terminating NUL, so the bytes compared are
    // exactly the five lines.
    EXPECT_EQ (rawTags (target), juce::MemoryBlock (expected, sizeof (expected) - 1));
    // The vendor string of the hand-built block is carried over unchanged.
    EXPECT_EQ (blocksOfType (target, 4)[0]["vendor string"], "TheTool");
}

//==============================================================================
TEST_F (FlacTagCarryOver, AnEmptyCueSheetThatTagLibCannotParseCostsNoTagsOrPictures)
{
    auto source = makeShortFlac (dir.file ("source.flac"));
    setTags (source, { "TITLE=Kept", "ALBUM=Also kept" });
    importPicture (source, 3, "image/png", "front", pictureBytes (1));
    importPicture (source, 4, "image/png", "back", pictureBytes (2));
    // The tags and pictures are captured before the empty block goes in, so they are the reference
    // for what must survive.
    const auto tags = exportedTags (source);
    const auto pictures = picturesOf (source);
    // Type 5 is CUESHEET. An empty payload is a cue sheet TagLib cannot parse.
    insertBlock (source, 5, {});

    {
        // Scoped so that TagLib's handle on the file closes before flac and the rewriter use it.
        TagLib::FLAC::File flac (source.getFullPathName().toRawUTF8());
        ASSERT_TRUE (flac.isOpen());
        // The file opens but TagLib calls it invalid, while flac's stream test below still passes.
        // This combination is the case under test.
        ASSERT_FALSE (flac.isValid());
    }
    ASSERT_EQ (testStream (source).exitCode, 0);

    // The log capture starts before levelling so it records the rewriter's message about the
    // dropped block.
    LogCapture log;
    const auto target = levelled (source);

    EXPECT_EQ (exportedTags (target), tags);
    const auto carried = picturesOf (target);
    ASSERT_EQ (carried.size(), 2u);
    for (size_t i = 0; i < carried.size(); ++i)
    {
        EXPECT_EQ (carried[i].first.fields, pictures[i].first.fields);
        EXPECT_EQ (carried[i].second, pictures[i].second);
    }

    // The empty block held nothing; it is left out, and the log says so.
    EXPECT_TRUE (blocksOfType (target, 5).empty());
    // The message names the target's full path, because the rewriter works on the levelled copy.
    EXPECT_TRUE (log.contains ("Left out an empty metadata block of type 5 of FLAC file: " + target.getFullPathName()));
}

//==============================================================================
TEST_F (FlacTagCarryOver, Id3v2PictureAndTextsReachTheXiphCommentWhenTheFileHasNone)
{
    auto source = makeShortFlac (dir.file ("source.flac"));
    // With no Vorbis comment left, the ID3v2 tag is the only source of text and pictures.
    ASSERT_EQ (metaflac ({ "--remove", "--block-type=VORBIS_COMMENT" }, source).exitCode, 0);
    // Seed 11 is a back cover and seed 12 a front cover.
    prependId3v2 (source, "ID3 title",
                  { { TagLib::ID3v2::AttachedPictureFrame::BackCover, 11 },
                    { TagLib::ID3v2::AttachedPictureFrame::FrontCover, 12 } });

    const auto target = levelled (source);

    EXPECT_EQ (exportedTags (target), juce::StringArray ("TITLE=ID3 title"));

    const auto pictures = blocksOfType (target, 6);
    ASSERT_EQ (pictures.size(), 1u);
    // Of the two ID3v2 pictures only the front cover, seed 12, comes through, as FLAC picture type
    // 3.
    EXPECT_EQ (pictures[0]["type"].getIntValue(), 3);
    EXPECT_EQ (pictures[0]["description"], "APIC 12");
    EXPECT_EQ (exportedPicture (target), pictureBytes (12));

    // The ID3v2 tag itself stays behind.
    const auto bytes = readBytes (target);
    ASSERT_GE (bytes.getSize(), 4u);
    // The rewritten file starts directly with the FLAC marker, so the ID3v2 tag was not written in
    // front of it.
    EXPECT_EQ (std::memcmp (bytes.getData(), "fLaC", 4), 0);
}

TEST_F (FlacTagCarryOver, Id3v24TagWithAFooterIsReadLikeAnyOtherAndStaysBehind)
{
    // libFLAC alone finds no stream behind such a tag; the rewriter levels the file all the same.
    auto source = makeShortFlac (dir.file ("source.flac"));
    ASSERT_EQ (metaflac ({ "--remove", "--block-type=VORBIS_COMMENT" }, source).exitCode, 0);
    prependId3v24WithFooter (source, "Footer title");
    // flac's test fails on the source, which confirms that the footer tag really hides the stream
    // from libFLAC.
    ASSERT_NE (testStream (source).exitCode, 0);

    const auto target = levelled (source);

    EXPECT_EQ (exportedTags (target), juce::StringArray ("TITLE=Footer title"));
    const auto bytes = readBytes (target);
    ASSERT_GE (bytes.getSize(), 4u);
    EXPECT_EQ (std::memcmp (bytes.getData(), "fLaC", 4), 0);
}

TEST_F (FlacTagCarryOver, Id3v2PictureOfAnotherTypeComesBackAsFrontCover)
{
    auto source = makeShortFlac (dir.file ("source.flac"));
    // No title, and a single picture of the Artist type, seed 21.
    prependId3v2 (source, {}, { { TagLib::ID3v2::AttachedPictureFrame::Artist, 21 } });

    const auto target = levelled (source);

    const auto pictures = blocksOfType (target, 6);
    ASSERT_EQ (pictures.size(), 1u);
    // Even though its ID3v2 type was Artist, the picture is written as a front cover, type 3.
    EXPECT_EQ (pictures[0]["type"].getIntValue(), 3);
    EXPECT_EQ (pictures[0]["description"], "APIC 21");
    // An ID3v2 APIC frame stores no dimensions, so every dimension field of the carried block is
    // zero.
    for (auto* field : { "width", "height", "depth", "colors" })
        EXPECT_EQ (pictures[0][field].getIntValue(), 0) << field;
    EXPECT_EQ (exportedPicture (target), pictureBytes (21));
}

TEST_F (FlacTagCarryOver, FlacPictureWinsOverId3v2AndAnEmptyXiphCommentCarriesNoTexts)
{
    // flac's empty Vorbis comment is kept here, unlike in the ID3v2 tests above, so the file
    // already has a Xiph comment.
    auto source = makeShortFlac (dir.file ("source.flac")); // flac leaves an empty Vorbis comment
    importPicture (source, 4, "image/png", "flac back", pictureBytes (31));
    prependId3v2 (source, "ID3 title", { { TagLib::ID3v2::AttachedPictureFrame::FrontCover, 32 } });

    const auto target = levelled (source);

    // Because the file has a Xiph comment, even an empty one, the ID3v2 title is not copied into
    // it.
    EXPECT_TRUE (exportedTags (target).isEmpty());

    const auto pictures = blocksOfType (target, 6);
    ASSERT_EQ (pictures.size(), 1u);
    // Only the FLAC back cover is carried; the ID3v2 front cover, seed 32, is ignored.
    EXPECT_EQ (pictures[0]["type"].getIntValue(), 4);
    EXPECT_EQ (exportedPicture (target), pictureBytes (31));
}

TEST_F (FlacTagCarryOver, UntaggedSourceLeavesAnEmptyCommentAndNoPicture)
{
    auto source = makeShortFlac (dir.file ("source.flac"));
    ASSERT_EQ (metaflac ({ "--remove", "--block-type=VORBIS_COMMENT" }, source).exitCode, 0);

    const auto target = levelled (source);

    const auto comments = blocksOfType (target, 4);
    ASSERT_EQ (comments.size(), 1u);
    // The target still has exactly one Vorbis comment block, holding zero fields.
    EXPECT_EQ (comments[0]["comments"].getIntValue(), 0);
    EXPECT_TRUE (blocksOfType (target, 6).empty());
}

//==============================================================================
struct UnreadableCase
{
    // Makes gtest print a case by its name instead of dumping the bytes of a struct that holds a
    // std::function.
    friend void PrintTo (const UnreadableCase& c, std::ostream* os) { *os << c.name; }

    const char* name;
    // Builds the file for the case. For the Missing case it does nothing, so the file never
    // exists.
    std::function<void (const juce::File&)> make;
    // Text expected inside the parentheses of the error message.
    const char* reason;
};

class FlacUnreadableMetadata : public FlacTagCarryOver,
                               public ::testing::WithParamInterface<UnreadableCase> {};

/** Overwrites bytes of the file at `offset` with `bytes`. */
void patch (const juce::File& file, size_t offset, std::initializer_list<juce::uint8> bytes)
{
    // The whole file is read, changed in memory and written back. The assertion stops the test
    // before any write that would fall past the end of the data.
    auto data = readBytes (file);
    ASSERT_LE (offset + bytes.size(), data.getSize());
    std::copy (bytes.begin(), bytes.end(), static_cast<juce::uint8*> (data.getData()) + offset);
    ASSERT_TRUE (file.replaceWithData (data.getData(), data.getSize()));
}

TEST_P (FlacUnreadableMetadata, IsAnErrorThatNamesTheFileAndTheReason)
{
    const auto& param = GetParam();
    // A non-ASCII file name checks that the path shows up correctly in the message, which is read
    // back from what() as UTF-8.
    const auto file = dir.file (juce::CharPointer_UTF8 ("Spur \xc3\xa4.flac"));
    param.make (file);

    try
    {
        // Reaching the FAIL means no exception was thrown, which is itself a failure.
        sysctl::readFlacMetadata (file);
        FAIL() << "read unreadable metadata";
    }
    catch (const std::runtime_error& e)
    {
        // The message must contain the full path and the case's reason, word for word.
        EXPECT_EQ (juce::String (juce::CharPointer_UTF8 (e.what())),
                   "Failed to read the metadata of FLAC file: " + file.getFullPathName() + " (" + param.reason + ")");
    }
}

// Names must be unique identifiers because they become the test names.
INSTANTIATE_TEST_SUITE_P (Files, FlacUnreadableMetadata, ::testing::Values (
    UnreadableCase { "Missing", [] (const juce::File&) {}, "it cannot be opened" },
    UnreadableCase { "Text", [] (const juce::File& f) { ASSERT_TRUE (f.replaceWithText ("this is not a FLAC stream")); },
                     "it is not a FLAC stream" },
    UnreadableCase { "BlockPastTheEndOfTheFile", [] (const juce::File& f)
                     {
                         makeShortFlac (f);
                         insertBlock (f, 2, juce::MemoryBlock ("PWtx", 4));
                         // Offset 43 lies inside the header of the block after STREAMINFO: 4 bytes
                         // of "fLaC", a 4-byte STREAMINFO header and 34 bytes of STREAMINFO, plus
                         // 1 to skip the type byte. The 24-bit length becomes 0x7fffff, about 8
                         // MB, far past the end of a short file.
                         patch (f, 4 + 4 + 34 + 1, { 0x7f, 0xff, 0xff });
                     }, "a metadata block runs past the end of the file" },
    UnreadableCase { "BlockOfType127", [] (const juce::File& f)
                     {
                         makeShortFlac (f);
                         // FLAC reserves type 127 as invalid, so a block with that type cannot be
                         // read.
                         insertBlock (f, 127, juce::MemoryBlock ("PWtx", 4));
                     }, "it has a metadata block of the invalid type 127" },
    UnreadableCase { "FieldLongerThanItsComment", [] (const juce::File& f)
                     {
                         makeShortFlac (f);
                         setTags (f, { "TITLE=x" });
                         ASSERT_EQ (metaflac ({ "--remove", "--block-type=VORBIS_COMMENT" }, f).exitCode, 0);
                         // vendor "v", one field that claims 200 bytes of the 8 there are
                         const juce::uint8 comment[] = { 1, 0, 0, 0, 'v', 1, 0, 0, 0, 200, 0, 0, 0, 'T', 'I', 'T', 'L', 'E', '=', 'x', '!' };
                         insertBlock (f, 4, juce::MemoryBlock (comment, sizeof (comment)));
                     }, "its Vorbis comment is damaged" }),
    [] (const auto& info) { return std::string (info.param.name); });
