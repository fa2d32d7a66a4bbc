/*
  ==============================================================================

   LogRouter.cpp

  ==============================================================================
*/

#include "engine/system/LogRouter.h"

#include <mutex>

namespace sysctl
{

namespace
{
    /** The receiver of the calling thread's innermost ScopedCapture. */
    thread_local const std::function<void (const juce::String&)>* currentCapture = nullptr;

    /** The logger JUCE calls. Made once and never destroyed, so that a line logged while
        the program's static objects are destroyed still finds it. */
    class Router : public juce::Logger
    {
    public:
        void setDestination (juce::Logger* logger)
        {
            const std::lock_guard<std::recursive_mutex> guard (lock);
            destination = logger;
        }

        juce::Logger* getDestination()
        {
            const std::lock_guard<std::recursive_mutex> guard (lock);
            return destination;
        }

        void deliver (const juce::String& message)
        {
            // Recursive: a destination may log itself.
            const std::lock_guard<std::recursive_mutex> guard (lock);

            if (destination != nullptr)
                Access::logMessageOf (*destination, message);
            else
                juce::Logger::outputDebugString (message);
        }

    protected:
        void logMessage (const juce::String& message) override;

    private:
        /** Calls another logger's logMessage, which juce::Logger keeps protected. */
        struct Access : juce::Logger
        {
            static void logMessageOf (juce::Logger& logger, const juce::String& message)
            {
                (logger.*&Access::logMessage) (message);
            }
        };

        std::recursive_mutex lock;
        juce::Logger* destination = nullptr;
    };

    Router& router()
    {
        static Router* const instance = []
        {
            auto* made = new Router();
            juce::Logger::setCurrentLogger (made);
            return made;
        }();

        return *instance;
    }

    // Installed during static initialisation, before any thread of the program's own runs:
    // the only time JUCE's pointer is written.
    [[maybe_unused]] const bool installedAtStart = (router(), true);
}

//==============================================================================
void LogRouter::setDestination (juce::Logger* destination)
{
    router().setDestination (destination);
}

juce::Logger* LogRouter::getDestination()
{
    return router().getDestination();
}

bool LogRouter::isInstalled()
{
    return juce::Logger::getCurrentLogger() == &router();
}

//==============================================================================
LogRouter::ScopedCapture::ScopedCapture (std::function<void (const juce::String&)> r)
    : receiver (std::move (r)),
      previous (currentCapture)
{
    currentCapture = &receiver;
}

LogRouter::ScopedCapture::~ScopedCapture()
{
    currentCapture = previous;
}

void Router::logMessage (const juce::String& message)
{
    if (auto* capture = currentCapture)
    {
        (*capture) (message);
        return;
    }

    deliver (message);
}

} // namespace sysctl
