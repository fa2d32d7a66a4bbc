/*
  ==============================================================================

   DropOverlayTest.cpp
   The drop overlay's reaction to a drag (enter, leave with its grace time,
   drop, refusal while a job runs) and what reaches the page through the main
   component, without a display.

  ==============================================================================
*/

#include "tests/app/shell/ShellTestSupport.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

using namespace sysctl;

namespace
{

/** Collects what the overlay hands on, as text: "enter <error or path>", "drop ...", "exit". */
struct Recorder
{
    juce::StringArray events;

    FileDropOverlay::VerdictCallback verdictAs (const juce::String& kind)
    {
        return [this, kind] (const FileDropResult& r) { events.add (kind + " " + (r.isValid ? r.path : r.error)); };
    }
};

/** Holds a job slot busy: a thread of the slot's own type whose run only waits to be
    stopped. The job classes are made from their three records, all left empty.
*/
template <typename JobThread>
struct IdleJob : JobThread
{
    IdleJob() : JobThread ({}, {}, {}) {}
    ~IdleJob() override   { this->stopThread (5000); }
    void run() override   { while (! this->threadShouldExit()) juce::Thread::sleep (2); }
};

template <>
struct IdleJob<juce::Thread> : juce::Thread
{
    IdleJob() : juce::Thread ("Idle Job") {}
    ~IdleJob() override   { stopThread (5000); }
    void run() override   { while (! threadShouldExit()) sleep (2); }
};

template <typename Slot>
void startIdleJob (Slot& slot)
{
    using JobThread = typename Slot::element_type;
    slot = std::make_unique<IdleJob<JobThread>>();
    slot->startThread();
}

class DropOverlayTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE (root.path().getChildFile ("a.wav").replaceWithText ("x"));
        wav = { root.path().getChildFile ("a.wav").getFullPathName() };
    }

    juce::ScopedJuceInitialiser_GUI gui;
    pwtest::TempDir root;
    juce::StringArray wav;
    juce::StringArray text { "/x/notes.txt" };
    Recorder recorder;
    FileDropOverlay overlay { recorder.verdictAs ("drop"), recorder.verdictAs ("enter"), [this] { recorder.events.add ("exit"); } };
};

} // namespace

TEST_F (DropOverlayTest, StartsHiddenTransparentAndTakesClicksOnlyItself)
{
    EXPECT_FALSE (overlay.isVisible());
    EXPECT_FALSE (overlay.isOnDesktop());
    EXPECT_FALSE (overlay.isOpaque());
    EXPECT_TRUE (overlay.isAlwaysOnTop());

    bool self = false, children = true;
    overlay.getInterceptsMouseClicks (self, children);
    EXPECT_TRUE (self);
    EXPECT_FALSE (children);
    EXPECT_FALSE (overlay.isProcessingActive());
}

TEST_F (DropOverlayTest, HoverDropAndLeave)
{
    EXPECT_TRUE (overlay.isInterestedInFileDrag (wav));
    overlay.fileDragEnter (text, 1, 1);
    EXPECT_EQ (recorder.events, juce::StringArray ({ "enter File format '.txt' of file 'notes.txt' is not supported" }));

    // Away and back within the grace time: no exit, a second enter.
    overlay.fileDragExit (text);
    pwtest::pumpFor (60);
    overlay.fileDragEnter (wav, 1, 1);
    pwtest::pumpFor (300);
    EXPECT_EQ (recorder.events.size(), 2);
    EXPECT_EQ (recorder.events[1], "enter " + root.path().getFullPathName());

    // Dropped while an exit is pending: the drop, and no exit afterwards.
    overlay.fileDragExit (wav);
    overlay.filesDropped (wav, 1, 1);
    pwtest::pumpFor (300);
    EXPECT_EQ (recorder.events.size(), 3);
    EXPECT_EQ (recorder.events[2], "drop " + root.path().getFullPathName());

    // Gone for good: one exit, after the grace time.
    recorder.events.clear();
    overlay.fileDragEnter (wav, 1, 1);
    overlay.fileDragExit (wav);
    const auto left = juce::Time::getMillisecondCounter();
    ASSERT_TRUE (pwtest::pumpUntil ([this] { return recorder.events.contains ("exit"); }, 2000));
    EXPECT_GE (juce::Time::getMillisecondCounter() - left, (juce::uint32) FileDropOverlay::dragExitDelayMs - 5);
    pwtest::pumpFor (300);
    EXPECT_EQ (recorder.events.size(), 2);
}

// While a job runs the overlay still takes every drag (JUCE would otherwise not ask again after
// a refused drop), and its verdict on hover and drop is the job's refusal.
TEST_F (DropOverlayTest, WhileAJobRunsEveryDragGetsTheJobsRefusal)
{
    const auto busy = FileDropOverlay::jobRunningVerdict();
    EXPECT_FALSE (busy.isValid);
    EXPECT_EQ (busy.error, "A job is running; drop the folder when it has ended");
    EXPECT_TRUE (busy.path.isEmpty() && busy.files.isEmpty());

    overlay.setProcessingActive (true);
    EXPECT_TRUE (overlay.isInterestedInFileDrag (wav));
    overlay.fileDragEnter (wav, 1, 1);
    overlay.filesDropped (wav, 1, 1);
    EXPECT_EQ (recorder.events.joinIntoString ("|"), "enter " + busy.error + "|drop " + busy.error);

    overlay.setProcessingActive (false);
    recorder.events.clear();
    overlay.filesDropped (wav, 1, 1);
    EXPECT_EQ (recorder.events.joinIntoString ("|"), "drop " + root.path().getFullPathName());

    // With a query the overlay asks for itself whenever a drag comes or is dropped.
    bool jobRuns = true;
    overlay.setProcessingActiveQuery ([&] { return jobRuns; });
    recorder.events.clear();
    EXPECT_TRUE (overlay.isInterestedInFileDrag (wav));
    EXPECT_TRUE (overlay.isProcessingActive());
    jobRuns = false;
    overlay.fileDragEnter (wav, 1, 1);
    jobRuns = true;
    overlay.filesDropped (wav, 1, 1); // the job began while the drag hovered
    jobRuns = false;
    overlay.filesDropped (wav, 1, 1); // and has ended
    EXPECT_EQ (recorder.events.joinIntoString ("|"), "enter " + root.path().getFullPathName() + "|drop " + busy.error
                                                      + "|drop " + root.path().getFullPathName());
}

TEST_F (DropOverlayTest, CallbacksThatAreNotSetAreSkipped)
{
    FileDropOverlay bare (nullptr, nullptr, nullptr);
    bare.fileDragEnter (wav, 0, 0);
    bare.fileDragExit (wav);
    pwtest::pumpFor (300);
    bare.filesDropped (wav, 0, 0);
    SUCCEED();
}

//==============================================================================
class MainComponentDropTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE (root.path().getChildFile ("album").createDirectory());
        ASSERT_TRUE (root.path().getChildFile ("album/a.wav").replaceWithText ("x"));
        album = root.path().getChildFile ("album").getFullPathName();

        component = std::make_unique<MainComponent>();
        MainComponentTestAccess::webView (*component).onScriptEvaluated = [this] (const juce::String& s) { scripts.add (s); };
        overlay = MainComponentTestAccess::dropOverlay (*component);
        ASSERT_NE (overlay, nullptr);
    }

    /** The page-function scripts that arrive within a while. */
    juce::StringArray scriptsAfter (int milliseconds = 300)
    {
        pwtest::pumpFor (milliseconds);
        auto result = scripts;
        scripts.clear();
        return result;
    }

    juce::String nativeReply (const char* name)
    {
        scripts.clear();
        MainComponentTestAccess::webView (*component).handleMessageFromPage (
            R"({"eventId":"__juce__invoke","payload":{"name":")" + juce::String (name) + R"(","params":[],"resultId":3}})");
        pwtest::pumpUntil ([this] { return ! scripts.isEmpty(); }, 2000);
        const auto reply = scripts[0];
        scripts.clear();
        return reply.fromFirstOccurrenceOf ("\"result\":", false, false).upToLastOccurrenceOf ("}", false, false);
    }

    static juce::StringArray lines (std::initializer_list<juce::String> texts)
    {
        juce::StringArray result;
        for (const auto& t : texts)
            result.add (t);
        return result;
    }

    static juce::String pageCall (const char* function, const FileDropResult& result)
    {
        const auto json = juce::JSON::toString (MainComponent::fileDropResultToVar (result), false, 15);
        return "window." + juce::String (function) + " && window." + function + "(" + json + ");";
    }

    juce::ScopedJuceInitialiser_GUI gui;
    pwtest::TempDir root;
    juce::String album;
    juce::StringArray scripts; // before the component: its destructor still sends a script
    std::unique_ptr<MainComponent> component;
    FileDropOverlay* overlay = nullptr;
};

TEST_F (MainComponentDropTest, OverlayLiesInFrontOfTheWebViewForTheComponentsWholeLife)
{
    auto& view = MainComponentTestAccess::webView (*component);
    component->setVisible (true);
    EXPECT_EQ (overlay->getParentComponent(), component.get());
    EXPECT_TRUE (overlay->isVisible());
    EXPECT_EQ (component->getIndexOfChildComponent (overlay), component->getNumChildComponents() - 1);
    EXPECT_EQ (overlay->getBounds(), view.getBounds());

    component->setSize (900, 500);
    EXPECT_EQ (overlay->getBounds(), juce::Rectangle<int> (0, 0, 900, 500));

    // JUCE hands a drag over the web view to the component under the pointer.
    EXPECT_EQ (component->getComponentAt (450, 250), overlay);
}

TEST_F (MainComponentDropTest, VerdictsReachThePage)
{
    const juce::StringArray paths { album + "/a.wav" };
    const auto verdict = FileDropOverlay::validateDrop (paths);
    ASSERT_TRUE (verdict.isValid);

    overlay->fileDragEnter (paths, 5, 5);
    EXPECT_EQ (scriptsAfter(), lines ({ pageCall ("onNativeDragEnter", verdict) }));

    overlay->filesDropped (paths, 5, 5);
    EXPECT_EQ (scriptsAfter(), lines ({ pageCall ("onFileDrop", verdict) }));
    EXPECT_EQ (MainComponentTestAccess::lastInputPath (*component), album);

    // A refused drop reaches the page with its error and leaves the last input folder alone.
    const juce::StringArray text { album + "/notes.txt" };
    overlay->fileDragEnter (text, 5, 5);
    overlay->filesDropped (text, 5, 5);
    const auto refused = FileDropOverlay::validateDrop (text);
    EXPECT_EQ (scriptsAfter(), lines ({ pageCall ("onNativeDragEnter", refused), pageCall ("onFileDrop", refused) }));
    EXPECT_EQ (MainComponentTestAccess::lastInputPath (*component), album);

    overlay->fileDragEnter (paths, 5, 5);
    overlay->fileDragExit (paths);
    EXPECT_EQ (scriptsAfter (500), lines ({ pageCall ("onNativeDragEnter", verdict),
                                            "window.onDragExit && window.onDragExit(null);" }));
    EXPECT_TRUE (overlay->isVisible()); // still in place for the next drag
}

TEST_F (MainComponentDropTest, ARunningJobRefusesDragsWithTheReasonAndNotifyDragEnterSaysSo)
{
    EXPECT_EQ (nativeReply ("notifyDragEnter"), "true");
    EXPECT_EQ (nativeReply ("notifyDragLeave"), "true");

    const auto check = [this] (auto& slot)
    {
        const auto lastInputBefore = MainComponentTestAccess::lastInputPath (*component);
        startIdleJob (slot);

        EXPECT_EQ (nativeReply ("notifyDragEnter"), "false");
        EXPECT_TRUE (overlay->isProcessingActive());
        EXPECT_EQ (nativeReply ("notifyDragLeave"), "true");

        // A drag that comes later asks again: the page hears why it is refused, and the drop
        // changes nothing.
        overlay->setProcessingActive (false);
        EXPECT_TRUE (overlay->isInterestedInFileDrag ({ album }));
        EXPECT_TRUE (overlay->isProcessingActive());
        overlay->fileDragEnter ({ album }, 1, 1);
        overlay->filesDropped ({ album }, 1, 1);
        const auto busy = FileDropOverlay::jobRunningVerdict();
        EXPECT_EQ (scriptsAfter(), lines ({ pageCall ("onNativeDragEnter", busy), pageCall ("onFileDrop", busy) }));
        EXPECT_EQ (MainComponentTestAccess::lastInputPath (*component), lastInputBefore);

        // Once the job has ended, drags are welcome again.
        slot->stopThread (5000);
        EXPECT_TRUE (overlay->isInterestedInFileDrag ({ album }));
        EXPECT_EQ (nativeReply ("notifyDragEnter"), "true");
        EXPECT_FALSE (overlay->isProcessingActive());
        overlay->filesDropped ({ album }, 1, 1);
        EXPECT_EQ (scriptsAfter(), lines ({ pageCall ("onFileDrop", FileDropOverlay::validateDrop ({ album })) }));
        EXPECT_EQ (MainComponentTestAccess::lastInputPath (*component), album);
        slot.reset();
    };

    check (MainComponentTestAccess::processingThread (*component));
    check (MainComponentTestAccess::analysisThread (*component));
}

//==============================================================================
TEST (PageDrop, PageFunctionsOnAStandInPage)
{
    if (! pwtest::haveTool ("node"))
        GTEST_SKIP() << "node is not installed";

    const auto source = juce::SystemStats::getEnvironmentVariable ("PW_SOURCE_DIR", {});
    const auto result = pwtest::runTool ({ "node", source + "/tests/app/drop/PageDropTest.js", source });
    EXPECT_EQ (result.exitCode, 0) << result.output;
}
