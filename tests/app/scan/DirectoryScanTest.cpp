/*
  ==============================================================================

   DirectoryScanTest.cpp
   The folder walk (what is listed, in which batches, links, stopping), the
   scan thread's shutdown, and getAudioFilesInDirectory as the page calls it.

  ==============================================================================
*/

#include "app/scan/ScanThread.h"
#include "engine/AppConstants.h"
#include "tests/support/NativeCalls.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>

using namespace sysctl;

namespace
{

// Creates any missing parent folders first, so a nested name such as "Disc 2/Deeper/h.flac" needs
// no separate mkdir. The ASSERTs in this void helper abort only the helper, not the calling test.
void touch (const juce::File& file)
{
    ASSERT_TRUE (file.getParentDirectory().createDirectory().wasOk());
    ASSERT_TRUE (file.replaceWithText ("x"));
}

// Indexes are padded to four digits, so i = 7 gives "track0007.wav" and names sort in numeric
// order. With a count of 0 nothing is written and the folder itself is not created.
void makeFiles (const juce::File& folder, int count, const juce::String& extension = ".wav")
{
    for (int i = 0; i < count; ++i)
        touch (folder.getChildFile ("track" + juce::String (i).paddedLeft ('0', 4) + extension));
}

// Collects one scan's result: batchSizes gets one entry per callback, and records keeps every
// record in the order it was delivered.
struct ScanOutcome
{
    bool ok = false;
    std::vector<int> batchSizes;
    std::vector<juce::var> records;

    // Sorts case-sensitively (sort(false)), so tests can compare the set of paths regardless of
    // the order in which the walk delivered them.
    juce::StringArray paths() const
    {
        juce::StringArray result;
        for (const auto& r : records)
            result.add (r["path"].toString());
        result.sort (false);
        return result;
    }
};

ScanOutcome scan (const juce::File& folder)
{
    ScanOutcome outcome;
    // The return value says whether the walk succeeded. The callback flattens the batches into
    // records while remembering each batch's size.
    outcome.ok = scanForAudioFiles (folder, AppConstants::supportedExtensions, [&] (const juce::Array<juce::var>& batch)
    {
        outcome.batchSizes.push_back (batch.size());
        for (const auto& r : batch)
            outcome.records.push_back (r);
    });
    return outcome;
}

/** Scans on a thread of its own, so that a walk that does not end is stopped: false when it had to be. */
bool scanOnAThreadOfItsOwn (const juce::File& folder, ScanOutcome& outcome)
{
    // The task writes into the caller's outcome by reference, so the caller must not read it until
    // the thread has ended.
    ScanThread thread ([&] { outcome = scan (folder); });
    thread.startThread();
    // A walk that loops for ever is caught by this 20 s limit rather than hanging the whole test
    // run.
    const bool ended = thread.waitForThreadToExit (20000);
    // Raised after the wait, so a walk still running is told to stop before the thread object is
    // destroyed on return.
    thread.signalThreadShouldExit();
    return ended;
}

} // namespace

//==============================================================================
TEST (DirectoryScan, ListsSupportedFilesInEveryFolderButNotDotNames)
{
    pwtest::TempDir temp;
    const auto album = temp.file ("Music/Album");

    // Extensions match regardless of case ("B.WAV", "c.Flac"), folders at any depth are entered,
    // and extra dots before the extension ("i.j.mp3") do not matter.
    const juce::StringArray listed { "a.wav", "B.WAV", "c.Flac", "d.aif", "e.AIFF", "f.mp3",
                                     "Disc 2/g.wav", "Disc 2/Deeper/h.flac", "i.j.mp3" };
    // Any name starting with a dot is left out, whether file or folder, including the bare ".wav".
    // Only the last extension counts, so "k.wav.bak" is out, and names with no extension or an
    // unsupported one are out too.
    const juce::StringArray leftOut { ".dot.wav", ".wav", ".Hidden/a.wav", "Disc 2/.cache/b.flac", "noext", "text.txt",
                                      "wav", "k.wav.bak", "l.m4a", "trailingdot." };

    for (const auto& name : listed)   touch (album.getChildFile (name));
    for (const auto& name : leftOut)  touch (album.getChildFile (name));
    // An empty subfolder must add nothing and must not make the scan fail.
    ASSERT_TRUE (album.getChildFile ("Empty").createDirectory().wasOk());

    const auto outcome = scan (album);
    ASSERT_TRUE (outcome.ok);

    juce::StringArray expected;
    for (const auto& name : listed)
        expected.add (album.getChildFile (name).getFullPathName());
    expected.sort (false);
    EXPECT_EQ (outcome.paths(), expected);

    // Every record: name, path, lower-case extension, and the scanned folder's parent at any depth.
    for (const auto& record : outcome.records)
    {
        const juce::File file (record["path"].toString());
        EXPECT_EQ (record["filename"].toString(), file.getFileName());
        EXPECT_EQ (record["extension"].toString(), file.getFileExtension().toLowerCase());
        // inputPath is the parent of the scanned folder, so scanning "Music/Album" gives "Music"
        // even for "Disc 2/Deeper/h.flac".
        EXPECT_EQ (record["inputPath"].toString(), temp.file ("Music").getFullPathName());
        // Exactly four properties, so no extra field reaches the page unnoticed.
        EXPECT_EQ (record.getDynamicObject()->getProperties().size(), 4);
    }

    // The text up to the first colon is `{"filename"`, which means filename is the first property
    // written into each record.
    EXPECT_EQ (juce::JSON::toString (outcome.records.front(), true).upToFirstOccurrenceOf (":", false, false), "{\"filename\"");
}

TEST (DirectoryScan, DeliversBatchesOfAHundredThenTheRest)
{
    struct Case { int files; std::vector<int> batches; };
    // Exact multiples give no trailing empty batch (100 gives {100}), and zero files give no
    // callback at all.
    const std::vector<Case> cases = {
        { 0,   {} },
        { 1,   { 1 } },
        { 99,  { 99 } },
        { 100, { 100 } },
        { 101, { 100, 1 } },
        { 250, { 100, 100, 50 } },
    };

    for (const auto& c : cases)
    {
        pwtest::TempDir temp;
        // Created here because makeFiles writes nothing for 0 files, and the scan of a missing
        // folder would fail instead of returning no batches.
        ASSERT_TRUE (temp.file ("top").createDirectory().wasOk());
        // Spread over two folders: the batch runs across folder boundaries.
        makeFiles (temp.file ("top"), c.files / 2);
        // For 101 files, 50 .wav go in top and 51 .mp3 in top/sub. The expected {100, 1} shows
        // that a batch is filled across both folders.
        makeFiles (temp.file ("top/sub"), c.files - c.files / 2, ".mp3");

        const auto outcome = scan (temp.file ("top"));
        EXPECT_TRUE (outcome.ok);
        EXPECT_EQ (outcome.batchSizes, c.batches) << c.files << " files";
    }
}

TEST (DirectoryScan, AnythingButAFolderFailsWithoutABatch)
{
    pwtest::TempDir temp;
    touch (temp.file ("a.wav"));

    // A plain file, a path that does not exist and a default juce::File with an empty path must
    // each fail without ever calling back.
    for (const auto& folder : { temp.file ("a.wav"), temp.file ("missing"), juce::File() })
    {
        const auto outcome = scan (folder);
        EXPECT_FALSE (outcome.ok) << folder.getFullPathName();
        EXPECT_TRUE (outcome.batchSizes.empty());
    }
}

TEST (DirectoryScan, FollowsLinksButNotBackIntoAFolderBeingWalked)
{
    pwtest::TempDir temp;
    const auto album = temp.file ("Album");
    touch (album.getChildFile ("a.wav"));
    touch (album.getChildFile ("sub/b.wav"));
    touch (temp.file ("Elsewhere/c.flac"));

    // Two links back up the tree: followed naively, the walk would grow without end.
    ASSERT_EQ (symlink (album.getFullPathName().toRawUTF8(), album.getChildFile ("sub/loop").getFullPathName().toRawUTF8()), 0);
    // A relative "..": from sub it resolves to the album itself, which the walk is already inside.
    ASSERT_EQ (symlink ("..", album.getChildFile ("sub/up").getFullPathName().toRawUTF8()), 0);
    // This link leads outside the tree and must be followed. Its file is then listed under the
    // link's own path, album/linked/c.flac, not under Elsewhere.
    ASSERT_EQ (symlink (temp.file ("Elsewhere").getFullPathName().toRawUTF8(), album.getChildFile ("linked").getFullPathName().toRawUTF8()), 0);

    ScanOutcome outcome;
    // Run on a separate thread so that a walk caught in the loop links fails this assertion after
    // 20 s instead of never returning.
    ASSERT_TRUE (scanOnAThreadOfItsOwn (album, outcome)) << "the walk followed the links round and round";

    ASSERT_TRUE (outcome.ok);
    EXPECT_EQ (outcome.paths(), juce::StringArray (album.getChildFile ("a.wav").getFullPathName(),
                                                   album.getChildFile ("linked/c.flac").getFullPathName(),
                                                   album.getChildFile ("sub/b.wav").getFullPathName()));
}

TEST (DirectoryScan, EntersEveryRealFolderOnceAndListsEachTrackUnderItsFirstPath)
{
    pwtest::TempDir temp;
    const auto album = temp.file ("Album");
    touch (album.getChildFile ("a.wav"));
    touch (album.getChildFile ("Disc1/b.wav"));
    touch (album.getChildFile ("Disc2/c.flac"));

    // The ASSERT inside the lambda returns only from the lambda. The streamed name shows which
    // link could not be made.
    const auto link = [&] (const char* target, const juce::String& at)
    {
        ASSERT_EQ (symlink (target, album.getChildFile (at).getFullPathName().toRawUTF8()), 0) << at;
    };

    // Two links to the folder itself (each leads into the other), a link from one disc to the
    // other, and a folder of links to folders that are walked anyway.
    link (".", "A_loop");
    link (".", "B_loop");
    // Disc1/again is reached before Disc2 itself, so Disc2's track must appear under this path and
    // only once.
    link ("../Disc2", "Disc1/again");
    // Zlinks only holds links to folders that are already walked, so it must add no records.
    ASSERT_TRUE (album.getChildFile ("Zlinks").createDirectory().wasOk());
    link ("../Disc1", "Zlinks/disc1");
    link ("..", "Zlinks/album");

    ScanOutcome outcome;
    ASSERT_TRUE (scanOnAThreadOfItsOwn (album, outcome)) << "the walk followed the links round and round";
    ASSERT_TRUE (outcome.ok);

    // Names in order, each folder under the first path that reaches it: Disc2 through Disc1/again.
    juce::StringArray found;
    // Records are not sorted here, so the check below fixes the delivery order as well.
    for (const auto& record : outcome.records)
        found.add (juce::File (record["path"].toString()).getRelativePathFrom (album));

    // The order is a depth-first walk taking entries in byte order, where "Disc1" comes before
    // "a.wav" because upper case sorts first. The loops, Disc2, Zlinks/disc1 and Zlinks/album are
    // each skipped as folders already entered.
    EXPECT_EQ (found, juce::StringArray ("Disc1/again/c.flac", "Disc1/b.wav", "a.wav"));
}

TEST (DirectoryScan, StopsAtTheNextEntryWhenTheThreadIsToldToExitAndDeliversNoRemainder)
{
    pwtest::TempDir temp;
    // Left alone, 150 files would arrive as {100, 50}.
    makeFiles (temp.file ("top"), 150);

    std::vector<int> batches;
    std::atomic<bool> result { true };

    ScanThread thread ([&]
    {
        result = scanForAudioFiles (temp.file ("top"), AppConstants::supportedExtensions, [&] (const juce::Array<juce::var>& batch)
        {
            batches.push_back (batch.size());
            // The batch callback raises the exit flag of the thread it runs on, so the walk must
            // stop at its next entry.
            juce::Thread::getCurrentThread()->signalThreadShouldExit();
        });
    });

    // The thread name is fixed at construction, before the thread starts.
    EXPECT_EQ (thread.getThreadName(), "Directory Scan Thread");
    thread.startThread();
    ASSERT_TRUE (thread.waitForThreadToExit (10000));

    // A stopped walk reports failure, and the 50 files it had already gathered are never
    // delivered, so batches holds only the first 100.
    EXPECT_FALSE (result);
    EXPECT_EQ (batches, std::vector<int> { 100 });
}

TEST (ScanThreadLifetime, DestructorStopsTheTaskBeforeDestroyingIt)
{
    // The task's captures die with the task: they must outlive its last run.
    struct Witness
    {
        std::atomic<bool>& running;
        std::atomic<bool>& destroyedWhileRunning;
        // Records whether the task was still running when its last capture, this Witness, was
        // destroyed.
        ~Witness() { if (running) destroyedWhileRunning = true; }
    };

    std::atomic<bool> running { false }, destroyedWhileRunning { false }, started { false };
    // The lambda copies this shared_ptr, so once the local pointer is reset, the task's capture is
    // the only owner.
    auto witness = std::make_shared<Witness> (Witness { running, destroyedWhileRunning });

    auto thread = std::make_unique<ScanThread> ([witness, &running, &started]
    {
        running = true;
        started = true;
        while (! juce::Thread::currentThreadShouldExit())
            juce::Thread::sleep (1);
        // Keeps the task working for 50 ms after the exit flag. If the destructor destroyed the
        // task as soon as the flag was raised, the Witness would see running still true.
        juce::Thread::sleep (50); // still using its captures after the exit flag
        running = false;
    });

    // From here on, the Witness dies only when the task's std::function is destroyed.
    witness.reset();
    thread->startThread();
    // Waits until the task is really inside its loop, so the destructor below meets a task that is
    // running.
    while (! started)
        juce::Thread::sleep (1);

    // The ScanThread destructor must raise the flag and wait until the task returns (running back
    // to false) before it destroys the task and its captures.
    thread.reset();
    EXPECT_FALSE (running);
    EXPECT_FALSE (destroyedWhileRunning);
}

//==============================================================================
namespace
{
    /** Makes a file or folder whose name is these bytes, which need not be UTF-8. */
    void makeRaw (const juce::File& folder, const std::string& name, bool asFolder = false)
    {
        // The path is kept in std::string, so the name's bytes reach mkdir and ofstream exactly as
        // given, whether or not they are UTF-8.
        const auto path = folder.getFullPathName().toStdString() + "/" + name;

        if (asFolder)
            ASSERT_EQ (::mkdir (path.c_str(), 0755), 0) << path;
        else
            ASSERT_TRUE (std::ofstream (path) << "x") << path;
    }
}

TEST (DirectoryScan, NamesThatAreNotUtf8AreLeftOutAndNamedInAWarning)
{
    pwtest::TempDir temp;
    const auto album = temp.file ("Album");
    ASSERT_TRUE (album.createDirectory().wasOk());

    // An empty listedAs means the name must not be listed, and an empty warnedAs means it must
    // draw no warning.
    struct Case { std::string name; bool folder; juce::String listedAs, warnedAs; };
    // Hex escapes are split ("\xe9" "a.b.WAV") because a C++ \x escape would otherwise take in the
    // hex digits that follow. The .txt and dot-name cases expect no warning, since they would be
    // left out anyway.
    const Case cases[] {
        { "ok.wav",                false, "ok.wav",                          {} },
        { "caf\xc3\xa9.wav",       false, juce::String::fromUTF8 ("caf\xc3\xa9.wav"), {} },
        { "caf\xe9.wav",            false, {},                                "'caf\\xe9.wav'" },
        // One that a decoder which swallows the bytes after a bad lead byte takes for "b.WAV".
        { "\xe9" "a.b.WAV",         false, {},                                "'\\xe9a.b.WAV'" },
        { "over\xc0\xaflong.flac",  false, {},                                "'over\\xc0\\xaflong.flac'" },
        { "notes\xff.txt",          false, {},                                {} },
        { ".hidden\xe9.wav",        false, {},                                {} },
        { "Disc \xe9",              true,  {},                                "the folder 'Disc \\xe9'" },
    };

    for (const auto& c : cases)
        makeRaw (album, c.name, c.folder);

    // A valid name inside the badly named folder: it must be neither listed nor warned about,
    // because the folder is never entered.
    makeRaw (album, "Disc \xe9/inside.wav");

    juce::StringArray listed, warnings;
    // This overload takes a second callback that receives each warning text.
    ASSERT_TRUE (scanForAudioFiles (album, AppConstants::supportedExtensions,
                                    [&] (const juce::Array<juce::var>& batch)
                                    {
                                        for (const auto& r : batch)
                                            listed.add (r["filename"].toString());
                                    },
                                    [&] (const juce::String& text) { warnings.add (text); }));

    juce::StringArray expectedListed, expectedWarned;

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);

        if (c.listedAs.isNotEmpty())
        {
            expectedListed.add (c.listedAs);
            // The decoded juce::String name must open the same file on disk, which shows the
            // listed name is the real one.
            EXPECT_TRUE (album.getChildFile (c.listedAs).existsAsFile());
        }

        if (c.warnedAs.isNotEmpty())
        {
            expectedWarned.add (c.warnedAs);
            // For example "Left out 'caf\xe9.wav' in '<album path>'": the bad bytes are shown
            // escaped, and the folder is given in full.
            const auto start = "Left out " + c.warnedAs + " in '" + album.getFullPathName() + "'";
            EXPECT_TRUE (std::any_of (warnings.begin(), warnings.end(), [&] (const juce::String& w) { return w.startsWith (start); }))
                << warnings.joinIntoString ("\n");
        }
    }

    listed.sort (false);
    expectedListed.sort (false);
    EXPECT_EQ (listed, expectedListed);
    // Equal counts also show that the .txt, dot-name and inside.wav entries drew no warnings of
    // their own.
    EXPECT_EQ (warnings.size(), expectedWarned.size()) << warnings.joinIntoString ("\n");

    for (const auto& w : warnings)
        EXPECT_TRUE (w.contains ("is not valid UTF-8")) << w;
}

TEST (DirectoryScan, InvalidBytesAreWrittenAsHexadecimalAndCharactersKept)
{
    struct Case { std::string bytes; juce::String text; bool valid; };
    // Each invalid byte becomes a backslash, "x" and two lower-case hex digits, while valid
    // characters are kept. The last case escapes \xff but keeps the é that follows, so the
    // escaping is applied byte by byte, not to the whole name.
    const Case cases[] {
        { "plain.wav",                "plain.wav",                                      true },
        { "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x8e\xb5", juce::String::fromUTF8 ("caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x8e\xb5"), true },
        { "caf\xe9.wav",              "caf\\xe9.wav",                                  false },
        { "\xc3",                     "\\xc3",                                         false },   // cut short
        { "\xc0\xaf",                 "\\xc0\\xaf",                                    false },   // overlong "/"
        { "\xed\xa0\x80",             "\\xed\\xa0\\x80",                               false },   // a surrogate
        { "\xf4\x90\x80\x80",         "\\xf4\\x90\\x80\\x80",                          false },   // beyond U+10FFFF
        { "a\xff" "b\xc3\xa9",        juce::String::fromUTF8 ("a\\xffb\xc3\xa9"),      false },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.text);
        EXPECT_EQ (isValidUtf8 (c.bytes), c.valid);
        EXPECT_EQ (withInvalidBytesEscaped (c.bytes), c.text);
    }
}

//==============================================================================
class ScanCallTest : public ::testing::Test
{
protected:
    pwtest::TempDir temp;
    pwtest::NativeCalls page;

    // For each recorded page call, counts the entries of the "files" array in its argument.
    std::vector<int> batchSizesOf (const juce::StringArray& calls)
    {
        std::vector<int> sizes;
        for (const auto& c : calls)
            sizes.push_back (pwtest::NativeCalls::argumentOf (c)["files"].size());
        return sizes;
    }
};

TEST_F (ScanCallTest, BatchesReachThePageBeforeTheAnswer)
{
    makeFiles (temp.file ("Music/Album"), 250);

    // Sent without waiting, so replyTo below has to pump until call 3 is answered.
    page.send ("getAudioFilesInDirectory", juce::JSON::toString (juce::Array<juce::var> { temp.file ("Music/Album").getFullPathName() }), 3);
    EXPECT_EQ (page.replyTo (3), R"({"success":true})");

    const auto calls = page.pageCalls ("onTracksDiscovered");
    EXPECT_EQ (batchSizesOf (calls), (std::vector<int> { 100, 100, 50 }));

    // Keeps the index of the last script that carries the answer.
    int answerAt = -1;
    for (int i = 0; i < page.scripts.size(); ++i)
        if (page.scripts[i].contains ("__juce__complete"))
            answerAt = i;
    // The third and last batch must reach the page before the answer to the call.
    EXPECT_LT (page.scripts.indexOf (calls[2]), answerAt);

    const auto first = pwtest::NativeCalls::argumentOf (calls[0])["files"][0];
    // As in the direct scan, inputPath is the parent of the requested folder, and the extension is
    // lower case.
    EXPECT_EQ (first["inputPath"].toString(), temp.file ("Music").getFullPathName());
    EXPECT_EQ (first["extension"].toString(), ".wav");
}

TEST_F (ScanCallTest, ControlCharactersInNamesReachThePageUnchanged)
{
    // A name may hold any character but "/": the page must get this path, not a look-alike.
    const auto name = "odd" + pwtest::controlCharacters() + ".wav";
    touch (temp.file ("Album").getChildFile (name));

    EXPECT_EQ (page.call ("getAudioFilesInDirectory", juce::JSON::toString (juce::Array<juce::var> { temp.file ("Album").getFullPathName() }), 1),
               R"({"success":true})");

    const auto calls = page.pageCalls ("onTracksDiscovered");
    ASSERT_EQ (calls.size(), 1);
    // In the raw script the name appears in its JSON-escaped form, both in filename and at the end
    // of path. Decoding it must give back the exact path on disk.
    const auto escapedName = "odd" + pwtest::controlCharactersAsJson().unquoted() + ".wav";
    EXPECT_TRUE (calls[0].contains ("\"filename\": \"" + escapedName + "\"")) << calls[0];
    EXPECT_TRUE (calls[0].contains ("/Album/" + escapedName + "\"")) << calls[0];
    EXPECT_EQ (pwtest::NativeCalls::argumentOf (calls[0])["files"][0]["path"].toString(), temp.file ("Album").getChildFile (name).getFullPathName());
}

TEST_F (ScanCallTest, ANameThatIsNotUtf8ReachesThePageAsAWarningLine)
{
    const auto album = temp.file ("Album");
    ASSERT_TRUE (album.createDirectory().wasOk());
    makeRaw (album, "caf\xe9.wav");
    makeRaw (album, "ok.wav");

    EXPECT_EQ (page.call ("getAudioFilesInDirectory", juce::JSON::toString (juce::Array<juce::var> { album.getFullPathName() }), 1),
               R"({"success":true})");

    const auto calls = page.pageCalls ("onTracksDiscovered");
    ASSERT_EQ (calls.size(), 1);
    // Only ok.wav is sent; the name that is not UTF-8 goes out as a warning instead.
    EXPECT_EQ (pwtest::NativeCalls::argumentOf (calls[0])["files"].size(), 1);

    juce::StringArray warnings;
    for (const auto& script : page.scripts)
        if (script.startsWith ("window.handleWarning("))
            warnings.add (script);

    ASSERT_EQ (warnings.size(), 1);
    // The warning text holds one backslash in "\xe9", and JSON doubles it, so the C++ literal
    // needs four backslashes to match "caf\\xe9.wav" in the script.
    EXPECT_TRUE (warnings[0].contains ("Left out 'caf\\\\xe9.wav' in '" + album.getFullPathName() + "'")) << warnings[0];
}

TEST_F (ScanCallTest, Answers)
{
    touch (temp.file ("a.wav"));
    ASSERT_TRUE (temp.file ("empty").createDirectory().wasOk());

    struct Case { juce::String params; juce::String reply; };
    // An empty argument list is the only case reported as a missing path. A file, a missing
    // folder, an empty string and a relative path all give the same "Scan failed or cancelled",
    // and an empty folder succeeds.
    const std::vector<Case> cases = {
        { "[]", R"({"success":false,"error":"Error: Missing directory path"})" },
        { juce::JSON::toString (juce::Array<juce::var> { temp.file ("a.wav").getFullPathName() }), R"({"success":false,"error":"Scan failed or cancelled"})" },
        { juce::JSON::toString (juce::Array<juce::var> { temp.file ("missing").getFullPathName() }), R"({"success":false,"error":"Scan failed or cancelled"})" },
        { R"([""])", R"({"success":false,"error":"Scan failed or cancelled"})" },
        { R"(["relative/folder"])", R"({"success":false,"error":"Scan failed or cancelled"})" },
        { juce::JSON::toString (juce::Array<juce::var> { temp.file ("empty").getFullPathName() }), R"({"success":true})" },
    };

    // Every case gets a fresh call id, starting at 11.
    int id = 10;
    for (const auto& c : cases)
    {
        EXPECT_EQ (page.call ("getAudioFilesInDirectory", c.params, ++id), c.reply) << c.params;
        page.scripts.clear();
    }

    EXPECT_TRUE (page.pageCalls ("onTracksDiscovered").isEmpty());
}

TEST_F (ScanCallTest, ANewRequestSupersedesTheRunningScan)
{
    // 300 files keep the old scan busy long enough for the second request to overtake it.
    makeFiles (temp.file ("Old"), 300);
    makeFiles (temp.file ("New"), 20, ".flac");

    page.send ("getAudioFilesInDirectory", juce::JSON::toString (juce::Array<juce::var> { temp.file ("Old").getFullPathName() }), 1);
    page.send ("getAudioFilesInDirectory", juce::JSON::toString (juce::Array<juce::var> { temp.file ("New").getFullPathName() }), 2);

    EXPECT_EQ (page.replyTo (2), R"({"success":true})");
    // Gives anything the old scan had posted 300 ms to reach the page before the checks below.
    pwtest::pumpFor (300);
    EXPECT_TRUE (page.findReply (1).isEmpty()); // the old call is not answered

    // Whatever the old scan had posted is dropped: only the new folder's tracks arrive.
    const auto calls = page.pageCalls ("onTracksDiscovered");
    ASSERT_EQ (calls.size(), 1);
    const auto files = pwtest::NativeCalls::argumentOf (calls[0])["files"];
    // Exactly the 20 new files, so no batch of the old scan slipped through.
    ASSERT_EQ (files.size(), 20);
    for (const auto& f : *files.getArray())
        EXPECT_TRUE (f["path"].toString().startsWith (temp.file ("New").getFullPathName())) << f["path"].toString();
}

TEST_F (ScanCallTest, AScanHeldInABlockingCallNeverHoldsUpTheWindow)
{
    makeFiles (temp.file ("Stuck"), 150);
    makeFiles (temp.file ("New"), 3, ".flac");

    // The scan of "Stuck" hangs in a call that never looks at the exit flag, as a read of a
    // dead network mount does, until the test lets it go.
    juce::WaitableEvent release;
    std::atomic<bool> held { false }, heldScanReturned { false };
    // Gives write access to the component's scan function. It is replaced below by a wrapper that
    // delegates to a copy of the real one, captured by value in realScan.
    auto& scanFolder = MainComponentTestAccess::scanFolder (*page.component);
    scanFolder = [&, realScan = scanFolder] (const juce::File& folder, const juce::StringArray& extensions, auto onBatch, auto onWarning)
    {
        if (folder.getFileName() == "Stuck")
        {
            held = true;
            // Waits on the event without looking at the exit flag, for up to 20 s, and only for
            // the folder named "Stuck".
            release.wait (20000);
            heldScanReturned = true;
        }
        return realScan (folder, extensions, onBatch, onWarning);
    };

    const auto request = [this] (const char* folder, int id)
    {
        page.send ("getAudioFilesInDirectory", juce::JSON::toString (juce::Array<juce::var> { temp.file (folder).getFullPathName() }), id);
    };

    request ("Stuck", 1);
    // Pumps messages until the scan of Stuck is inside its blocking wait.
    ASSERT_TRUE (pwtest::pumpUntil ([&] { return held.load(); }));

    // The next request returns while the old scan is still inside its call, and is answered.
    request ("New", 2);
    // Still false, so the request for New returned without joining the held scan.
    EXPECT_FALSE (heldScanReturned) << "the message thread waited for the stuck scan";
    EXPECT_EQ (page.replyTo (2), R"({"success":true})");
    // The held scan is counted as superseded while it is still running.
    EXPECT_EQ (MainComponentTestAccess::supersededScanCount (*page.component), 1u);

    // Let go, the old scan ends on its own; nothing of it reaches the page.
    release.signal();
    ASSERT_TRUE (pwtest::pumpUntil ([&] { return heldScanReturned.load(); }));
    // After release, the old scan runs to its end, with 300 ms for any of its posts to arrive.
    pwtest::pumpFor (300);
    EXPECT_TRUE (page.findReply (1).isEmpty());
    const auto calls = page.pageCalls ("onTracksDiscovered");
    ASSERT_EQ (calls.size(), 1);
    EXPECT_EQ (pwtest::NativeCalls::argumentOf (calls[0])["files"].size(), 3);

    // The ended scan is let go with the next request.
    request ("New", 3);
    EXPECT_EQ (page.replyTo (3), R"({"success":true})");
    // The ended scan is no longer counted once the next request has come in.
    EXPECT_EQ (MainComponentTestAccess::supersededScanCount (*page.component), 0u);
}

TEST_F (ScanCallTest, ClosingDuringAScanDeliversNothing)
{
    // 2000 files in 20 folders, so the scan is surely still running when the component goes.
    for (int i = 0; i < 20; ++i)
        makeFiles (temp.file ("Big/d" + juce::String (i)), 100);

    page.send ("getAudioFilesInDirectory", juce::JSON::toString (juce::Array<juce::var> { temp.file ("Big").getFullPathName() }), 1);
    // The component is destroyed right after the request, while its scan is still in progress.
    page.component.reset();
    // Cleared so that only scripts arriving after the close are counted.
    page.scripts.clear();

    // Nothing from the scan may reach the page in the 500 ms after the close.
    pwtest::pumpFor (500);
    EXPECT_TRUE (page.scripts.isEmpty()) << page.scripts.joinIntoString ("\n");
}
