/*
  ==============================================================================

   pw_mp3gain.cpp
   Applies a lossless gain (in dB, rounded to 1.5 dB steps) to MP3 files in
   place: the command-line face of Mp3LosslessGain, used by the benchmark.

   Usage: pw_mp3gain <gainDb> <file.mp3> [more files...]

  ==============================================================================
*/

#include "engine/mp3/Mp3LosslessGain.h"

#include <cstdio>
#include <cstdlib>

int main (int argc, char** argv)
{
    if (argc < 3)
    {
        std::fprintf (stderr, "usage: %s <gainDb> <file.mp3>...\n", argv[0]);
        return 2;
    }

    const auto gainDb = std::strtof (argv[1], nullptr);
    int failures = 0;

    for (int i = 2; i < argc; ++i)
        if (sysctl::Mp3LosslessGain::applyGain (argv[i], gainDb) != 0)
            ++failures;

    return failures == 0 ? 0 : 1;
}
