/*
  ==============================================================================

   webview_bridge.cpp
   Figures of the web view bridge with its real helper process (needs a
   display; bench_webview_bridge.sh runs it on a virtual one): time until the
   first page has loaded, page-to-native round trips, native-to-page script
   round trips and a 5 MB resource. Prints one line per figure.

  ==============================================================================
*/

#include "app/webview/WebBrowserComponent.h"

#include <iostream>

using namespace sysctl;

namespace
{

// Runs the message loop in 1 ms slices until the condition holds, and returns false once the
// timeout has passed. A condition that is already true returns true without pumping at all.
bool pumpUntil (const std::function<bool()>& condition, int timeoutMs)
{
    const auto end = juce::Time::getMillisecondCounter() + (juce::uint32) timeoutMs;
    while (! condition())
    {
        if (juce::Time::getMillisecondCounter() > end)
            return false;
        juce::MessageManager::getInstance()->runDispatchLoopUntil (1);
    }
    return true;
}

// Starts the script and pumps the loop until its callback has stored a value, for up to 20 s. On
// timeout, or when the result has no value, it returns a void var, so a failed evaluation reads
// the same as an undefined one.
juce::var evaluate (WebBrowserComponent& view, const juce::String& script)
{
    std::optional<juce::var> value;
    view.evaluateJavascript (script, [&] (WebBrowserComponent::EvaluationResult r)
    {
        value = r.getResult() != nullptr ? *r.getResult() : juce::var();
    });
    pumpUntil ([&] { return value.has_value(); }, 20000);
    return value.value_or (juce::var());
}

// For page work that finishes asynchronously. It clears window.__out and starts the script, which
// sets __out when done. It then polls with a second script that yields a JSON string only once
// __out is set; anything else keeps polling, for up to 60 s. Each poll is a full native-to-page
// round trip. The parsed object is returned, or a void var on timeout.
juce::var awaitPageValue (WebBrowserComponent& view, const juce::String& script)
{
    evaluate (view, "window.__out = undefined; " + script);
    juce::var result;
    pumpUntil ([&]
    {
        const auto v = evaluate (view, "window.__out === undefined ? undefined : JSON.stringify (window.__out)");
        if (! v.isString())
            return false;
        result = juce::JSON::fromString (v.toString());
        return true;
    }, 60000);
    return result;
}

// Copies the UTF-8 bytes of the text without a terminating zero, as the resource body for the
// page.
std::vector<std::byte> toBytes (const juce::String& text)
{
    std::vector<std::byte> bytes ((size_t) text.getNumBytesAsUTF8());
    std::memcpy (bytes.data(), text.toRawUTF8(), bytes.size());
    return bytes;
}

} // namespace

int main()
{
    juce::JUCEApplicationBase::createInstance = [] () -> juce::JUCEApplicationBase* { return nullptr; };
    juce::ScopedJuceInitialiser_GUI gui;

    // call(name, ...) stores its promise's resolve under a fresh id and emits "__juce__invoke"
    // with that id as resultId. The "__juce__complete" listener resolves the promise whose id
    // matches and then drops it.
    const juce::String page = R"(<!doctype html><html><head><script>
      var pending = new Map(), next = 1;
      window.__JUCE__.backend.addEventListener ("__juce__complete", function (r) { pending.get (r.promiseId) (r.result); pending.delete (r.promiseId); });
      function call (name) { var args = Array.prototype.slice.call (arguments, 1), id = next++;
        return new Promise (function (resolve) { pending.set (id, resolve);
          window.__JUCE__.backend.emitEvent ("__juce__invoke", { name: name, params: args, resultId: id }); }); }
    </script></head><body>bench</body></html>)";

    // 5 * 1024 * 1024 = 5242880 bytes, all of value 1, served at /big.bin.
    std::vector<std::byte> big (5 * 1024 * 1024, std::byte { 1 });
    const auto dataFolder = juce::File::createTempFile ("pw-bench-webkit");

    // The view is handed to the window at setContentOwned. The resource provider and page capture
    // page and big by reference; both outlive the view, because the content is cleared before main
    // returns. echo answers with its first argument.
    auto* view = new WebBrowserComponent (WebBrowserComponent::Options()
        .withNativeIntegrationEnabled (true)
        .withWebKitHelperOptions (WebBrowserComponent::Options::WebKitHelperOptions()
                                      .withUserDataFolder (dataFolder))
        .withResourceProvider ([&] (const juce::String& path) -> std::optional<WebBrowserComponent::Resource>
        {
            if (path == "/")        return WebBrowserComponent::Resource { toBytes (page), "text/html" };
            if (path == "/big.bin") return WebBrowserComponent::Resource { big, "application/octet-stream" };
            return std::nullopt;
        })
        .withNativeFunction ("echo", [] (const juce::Array<juce::var>& args, auto done) { done (args[0]); }));

    view->setSize (800, 600);
    juce::DocumentWindow window ("bench", juce::Colours::grey, 0, true);
    window.setContentOwned (view, true);
    window.centreWithSize (800, 600);

    // The clock starts before goToURL, so the first figure includes starting the helper process.
    const auto start = juce::Time::getMillisecondCounterHiRes();
    view->goToURL (WebBrowserComponent::getResourceProviderRoot());
    window.setVisible (true);

    if (! pumpUntil ([&] { return view->isPageLoaded(); }, 60000))
    {
        std::cerr << "the page did not load\n";
        return 1;
    }

    std::cout << "first page loaded (helper start included): "
              << juce::roundToInt (juce::Time::getMillisecondCounterHiRes() - start) << " ms\n";

    // 1000 echo calls, each awaited before the next, timed inside the page with performance.now.
    const auto calls = awaitPageValue (*view, R"(var t0 = performance.now(), n = 1000;
        (async function () { for (var i = 0; i < n; ++i) await call ('echo', i);
          window.__out = { ms: performance.now() - t0 }; })();)");
    std::cout << "page-to-native round trips: 1000 in " << juce::roundToInt ((double) calls["ms"]) << " ms\n";

    // Each evaluate waits for its result before the next starts, so this times 200 sequential
    // round trips measured natively.
    const auto evalStart = juce::Time::getMillisecondCounterHiRes();
    for (int i = 0; i < 200; ++i)
        evaluate (*view, juce::String (i) + " + 1");
    std::cout << "native-to-page script round trips: 200 in "
              << juce::roundToInt (juce::Time::getMillisecondCounterHiRes() - evalStart) << " ms\n";

    // The fetch goes through the resource provider; n should come back as 5242880.
    const auto fetched = awaitPageValue (*view, R"(var t1 = performance.now();
        fetch ('/big.bin').then (function (r) { return r.arrayBuffer(); })
          .then (function (b) { window.__out = { ms: performance.now() - t1, n: b.byteLength }; });)");
    std::cout << "5 MB resource: " << (int) fetched["n"] << " bytes in " << juce::roundToInt ((double) fetched["ms"]) << " ms\n";

    // Deletes the owned view before its user data folder is removed.
    window.clearContentComponent();
    dataFolder.deleteRecursively();
    return 0;
}
