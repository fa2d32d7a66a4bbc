/*
  ==============================================================================

   ReplayMain.cpp
   Stands in for libFuzzer in the normal build: feeds every file named on the
   command line, and every file of every folder named there (in name order),
   to the target's LLVMFuzzerTestOneInput once. A crash, a failed check or a
   hang fails the CTest case that runs it; the file being replayed is printed
   before it runs, so the log names the culprit.

  ==============================================================================
*/

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput (const uint8_t* data, size_t size);

namespace fs = std::filesystem;

int main (int argc, char** argv)
{
    std::vector<fs::path> inputs;

    for (int i = 1; i < argc; ++i)
    {
        const fs::path path (argv[i]);
        std::error_code error;

        if (fs::is_directory (path, error))
        {
            for (const auto& entry : fs::directory_iterator (path))
                if (entry.is_regular_file() && entry.path().filename().string().front() != '.')
                    inputs.push_back (entry.path());
        }
        else if (fs::is_regular_file (path, error))
        {
            inputs.push_back (path);
        }
        else
        {
            std::fprintf (stderr, "no such file or folder: %s\n", argv[i]);
            return 2;
        }
    }

    std::sort (inputs.begin(), inputs.end());

    for (const auto& path : inputs)
    {
        std::ifstream in (path, std::ios::binary);

        if (! in)
        {
            std::fprintf (stderr, "cannot read %s\n", path.c_str());
            return 2;
        }

        const std::vector<char> bytes ((std::istreambuf_iterator<char> (in)), std::istreambuf_iterator<char>());

        std::fprintf (stderr, "replaying %s (%zu bytes)\n", path.c_str(), bytes.size());
        std::fflush (stderr);
        LLVMFuzzerTestOneInput (reinterpret_cast<const uint8_t*> (bytes.data()), bytes.size());
    }

    std::fprintf (stderr, "%zu inputs replayed\n", inputs.size());
    return 0;
}
