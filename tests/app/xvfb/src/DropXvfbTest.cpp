/*
  ==============================================================================

   DropXvfbTest.cpp
   System drags of files and folders onto the program's window, on a virtual
   display: a GTK drag source (pw-drag-source, as a file manager would) is
   driven with xdotool, its XDND drag reaches the drop overlay in front of the
   embedded page, and the page shows what was dragged and takes what was
   dropped (dropped folders through the program's directory scan). A drag
   during a job is refused with the reason, and the next one after the job is
   taken.

  ==============================================================================
*/

#include "app/PegelwerkApplication.h"
#include "tests/app/shell/ShellTestSupport.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <functional>
#include <mutex>
#include <string>
#include <thread>

using namespace sysctl;

namespace
{

/** The value of a script in the page as JSON (undefined reads null). */
juce::String pageValue (WebBrowserComponent& view, const juce::String& script)
{
    std::optional<WebBrowserComponent::EvaluationResult> result;
    view.evaluateJavascript ("(function (v) { return JSON.stringify (v === undefined ? null : v); }) (" + script + ")", [&] (auto r) { result = std::move (r); });
    pwtest::pumpUntil ([&] { return result.has_value(); }, 30000);

    if (! result.has_value() || result->getResult() == nullptr)
        return "(no value)";

    return result->getResult()->toString();
}

void xdotool (const juce::StringArray& arguments)
{
    juce::StringArray command { "xdotool" };
    command.addArray (arguments);
    pwtest::runTool (command, 10000);
}

/** The drag source (pw-drag-source, beside this program) as a child process, with what it
    prints collected as it comes: "ready" once its window shows, "drag began" when its drag
    starts, "drag ended" when a drag is over and its data has been handed over.
*/
class DragSource
{
public:
    ~DragSource()   { stop(); }

    bool start (const juce::StringArray& paths)
    {
        stop();

        juce::StringArray command { juce::File::getSpecialLocation (juce::File::currentExecutableFile)
                                        .getSiblingFile ("pw-drag-source").getFullPathName() };
        command.addArray (paths);

        if (! process.start (command, juce::ChildProcess::wantStdOut))
            return false;

        reader = std::thread ([this]
        {
            char c = 0;
            while (process.readProcessOutput (&c, 1) == 1) // (byte by byte: a larger read waits for more)
            {
                const std::lock_guard<std::mutex> guard (lock);
                output += c;
            }
        });
        return true;
    }

    bool hasSaid (const char* line)
    {
        const std::lock_guard<std::mutex> guard (lock);
        return output.find (std::string (line) + "\n") != std::string::npos;
    }

    /** Ends the process and waits until it has gone. */
    void stop()
    {
        if (reader.joinable())
        {
            process.kill();
            reader.join(); // the pipe closes with the process
        }

        output.clear();
    }

private:
    juce::ChildProcess process;
    std::thread reader;
    std::mutex lock;
    std::string output;
};

/** Holds the processing job slot busy: a job thread whose run only waits to be stopped. */
struct IdleProcessingJob : ProcessingThread
{
    IdleProcessingJob() : ProcessingThread ({}, {}, {}) {}
    ~IdleProcessingJob() override   { stopThread (5000); }
    void run() override             { while (! threadShouldExit()) juce::Thread::sleep (2); }
};

class SystemDropTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        if (! pwtest::haveTool ("xdotool"))
            GTEST_SKIP() << "xdotool is not installed";

        for (auto folder : { "album", "other", "second" })
            ASSERT_TRUE (root.path().getChildFile (folder).createDirectory());
        for (auto file : { "album/inner.mp3", "other/B\xc3\xa4r 1+2.wav", "other/two.flac", "other/notes.txt" })
            ASSERT_TRUE (root.path().getChildFile (juce::CharPointer_UTF8 (file)).replaceWithText ("x"));

        window = std::make_unique<PegelwerkApplication::MainWindow> ("");
        component = dynamic_cast<MainComponent*> (window->getContentComponent());
        ASSERT_NE (component, nullptr);

        auto& view = webView();
        ASSERT_TRUE (pwtest::pumpUntil ([&] { return view.isPageLoaded(); }, 30000));
        ASSERT_TRUE (pwtest::pumpUntil ([&] { return pageValue (view, "document.getElementById ('revision').textContent") == "\"Rev. 1.1.1\""; }, 30000));
    }

    void TearDown() override
    {
        window.reset();
    }

    WebBrowserComponent& webView()                      { return MainComponentTestAccess::webView (*component); }
    juce::String path (const char* relative) const      { return root.path().getChildFile (juce::CharPointer_UTF8 (relative)).getFullPathName(); }
    juce::String page (const juce::String& script)      { return pageValue (webView(), script); }

    /** Drags the paths from the drag source over the middle of the web view; `whileHovering`
        runs there. The drag then ends with a drop, or back on the drag source, where
        nothing takes it.
    */
    void drag (const juce::StringArray& paths, bool drop, const std::function<void()>& whileHovering)
    {
        const auto target = component->getScreenBounds().getCentre();
        const auto step = [] (int x, int y) { xdotool ({ "mousemove", juce::String (x), juce::String (y) }); pwtest::pumpFor (60); };
        const auto pageShowsDrag = [this] { return page ("document.body.classList.contains ('dragging')") == "true"; };

        // On a busy machine the drag source can miss the press or take its pointer grab late,
        // so that no drag starts: then the attempt is abandoned and made again. Each stage
        // waits for what shows that it happened, with a limit in time, not in steps.
        DragSource source;
        const auto keepStepping = [] (int milliseconds, const std::function<bool()>& done, const std::function<void (int)>& stepOnce)
        {
            const auto end = juce::Time::getMillisecondCounter() + (juce::uint32) milliseconds;
            for (int i = 0; ! done(); ++i)
            {
                if (juce::Time::getMillisecondCounter() > end)
                    return false;
                stepOnce (i);
            }
            return true;
        };

        for (int attempt = 0; attempt < 5; ++attempt)
        {
            ASSERT_TRUE (source.start (paths));
            ASSERT_TRUE (pwtest::pumpUntil ([&] { return source.hasSaid ("ready"); }, 30000)) << "the drag source did not show";

            step (60, 60);
            xdotool ({ "mousedown", "1" });

            // Small moves on the source until it has started its drag.
            const bool began = keepStepping (10000, [&] { return source.hasSaid ("drag began"); },
                                             [&] (int i) { step (60 + 10 * (i % 5 + 1), 60 + 10 * (i % 5 + 1)); });

            if (began)
            {
                for (int i = 0; i < 8; ++i)
                    step (target.x + 4 * i, target.y + 2 * i);

                // Nudge the pointer until the page shows the drag (every drag, valid or not, shows it).
                if (keepStepping (20000, pageShowsDrag, [&] (int i) { step (target.x + 28 + (i % 2), target.y + 14); }))
                    break;
            }

            xdotool ({ "mouseup", "1" });
            source.stop();
        }

        whileHovering();

        if (! drop)
            for (int i = 1; i <= 4; ++i)
                step (target.x - (target.x - 60) * i / 4, target.y - (target.y - 60) * i / 4);

        // The source hands over the dropped paths after the button is up: let it finish.
        xdotool ({ "mouseup", "1" });
        EXPECT_TRUE (pwtest::pumpUntil ([&] { return source.hasSaid ("drag ended"); }, 30000)) << "the drag did not end";
    }

    pwtest::TempDir root;
    juce::ScopedJuceInitialiser_GUI gui;
    std::unique_ptr<PegelwerkApplication::MainWindow> window;
    MainComponent* component = nullptr;
};

} // namespace

TEST_F (SystemDropTest, DroppedFilesAndFoldersReachThePage)
{
    const juce::StringArray paths { path ("album"), path ("other/B\xc3\xa4r 1+2.wav"), path ("other/two.flac") };

    drag (paths, true, [&]
    {
        EXPECT_EQ (page ("document.body.classList.contains ('dragging')"), "true");
        EXPECT_EQ (page ("document.getElementById ('drop-message').hidden"), "true");
    });

    ASSERT_TRUE (pwtest::pumpUntil ([&] { return page ("document.getElementById ('input-path').dataset.path") != "null"; }, 20000));
    EXPECT_EQ (page ("document.getElementById ('input-path').dataset.path"), juce::JSON::toString (path ("album")));
    // The dropped files are listed at once; the dropped folder is scanned and its track joins
    // them in the table's order (by folder, then by name).
    const auto rowsScript = "Array.from (document.querySelectorAll ('#track-rows tr')).map (function (r) { return r.dataset.filePath; })";
    const auto expectedRows = juce::JSON::toString (juce::Array<juce::var> { path ("album/inner.mp3"), path ("other/B\xc3\xa4r 1+2.wav"),
                                                                             path ("other/two.flac") });
    juce::String rows;
    EXPECT_TRUE (pwtest::pumpUntil ([&]
    {
        rows = juce::JSON::toString (juce::JSON::fromString (page (rowsScript)));
        return rows == expectedRows;
    }, 20000)) << rows;
    EXPECT_EQ (page ("document.body.classList.contains ('dragging')"), "false");
    EXPECT_EQ (MainComponentTestAccess::lastInputPath (*component), path ("album"));
}

TEST_F (SystemDropTest, AnUnsupportedFileIsShownAsAnErrorAndTakenNowhere)
{
    const auto error = juce::JSON::toString ("File format '.txt' of file 'notes.txt' is not supported");

    drag ({ path ("other/two.flac"), path ("other/notes.txt") }, true, [&]
    {
        EXPECT_EQ (page ("document.body.classList.contains ('dragging')"), "true");
        EXPECT_EQ (page ("document.getElementById ('drop-message').textContent"), error);
    });

    EXPECT_EQ (page ("document.getElementById ('drop-message').textContent"), error);
    EXPECT_TRUE (pwtest::pumpUntil ([&] { return page ("document.getElementById ('drop-message').hidden") == "true"; }, 20000));
    EXPECT_EQ (page ("document.querySelectorAll ('#track-rows tr[data-file-path]').length"), "0");
    EXPECT_EQ (MainComponentTestAccess::lastInputPath (*component), "");
}

TEST_F (SystemDropTest, ADragThatLeavesEndsTheDragDisplayAndTheNextOneIsTaken)
{
    drag ({ path ("second") }, false, [&]
    {
        EXPECT_EQ (page ("document.body.classList.contains ('dragging')"), "true");
    });

    EXPECT_TRUE (pwtest::pumpUntil ([&] { return page ("document.body.classList.contains ('dragging')") == "false"; }, 20000));
    EXPECT_EQ (page ("document.getElementById ('input-path').dataset.path"), "null");
    EXPECT_EQ (MainComponentTestAccess::lastInputPath (*component), "");

    // The overlay is still in place for the next drag, which is dropped.
    drag ({ path ("second") }, true, [] {});
    EXPECT_TRUE (pwtest::pumpUntil ([&] { return page ("document.getElementById ('input-path').dataset.path") == juce::JSON::toString (path ("second")); }, 20000));
    EXPECT_EQ (MainComponentTestAccess::lastInputPath (*component), path ("second"));
}

TEST_F (SystemDropTest, ADropDuringAJobSaysWhyAndTheNextOneAfterItIsTaken)
{
    const auto busy = juce::JSON::toString ("A job is running; drop the folder when it has ended");
    auto& job = MainComponentTestAccess::processingThread (*component);
    job = std::make_unique<IdleProcessingJob>();
    job->startThread();

    drag ({ path ("second") }, true, [&]
    {
        EXPECT_EQ (page ("document.body.classList.contains ('dragging')"), "true");
        EXPECT_EQ (page ("document.getElementById ('drop-message').textContent"), busy);
    });

    EXPECT_TRUE (pwtest::pumpUntil ([&] { return page ("document.body.classList.contains ('dragging')") == "false"; }, 20000));
    EXPECT_EQ (page ("document.getElementById ('input-path').dataset.path"), "null");
    EXPECT_EQ (MainComponentTestAccess::lastInputPath (*component), "");

    // The job ends: the next drag is welcome, and its drop is taken.
    job->stopThread (5000);
    job.reset();

    drag ({ path ("second") }, true, [&]
    {
        EXPECT_EQ (page ("document.getElementById ('drop-message').hidden"), "true");
    });
    EXPECT_TRUE (pwtest::pumpUntil ([&] { return page ("document.getElementById ('input-path').dataset.path") == juce::JSON::toString (path ("second")); }, 20000));
    EXPECT_EQ (MainComponentTestAccess::lastInputPath (*component), path ("second"));
}
