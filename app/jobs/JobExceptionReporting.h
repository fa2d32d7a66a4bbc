/*
  ==============================================================================

   JobExceptionReporting.h
   Turns an exception that escapes a job thread's run into a log line and an
   onError call. Shared by the processing and the analysis-only thread.

  ==============================================================================
*/

#pragma once

#include "engine/batch/JobRecords.h"

#include <exception>

namespace sysctl
{

/** Reports the exception in flight; call only from inside a catch block. Does nothing when there is none. */
void reportCurrentException (JobErrorCallback onError);

/** Logs "ERROR Exception thrown: : Type(<type>) - <message>" and passes the same text to onError. */
void logStdException (const std::exception& e, JobErrorCallback onError);

/** Logs and reports an exception that is not a std::exception. */
void logUnknownException (JobErrorCallback onError);

/** The demangled name of the exception's dynamic type, e.g. "std::runtime_error". */
juce::String exceptionTypeName (const std::exception& e);

} // namespace sysctl
