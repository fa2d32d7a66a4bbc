#!/usr/bin/env python3
"""IncludeLayers.py on small trees written at test time: each include against the layer table is
refused with its line, and a tree that keeps to the table passes.

Run as: IncludeLayersTest.py
"""

import os
import re
import subprocess
import sys
import tempfile
import unittest

SCRIPT = os.path.join(os.path.dirname(os.path.abspath(__file__)), 'IncludeLayers.py')

# A tree that keeps to the table: every layer used, a header and its source including each
# other, the shell using what it may.
CLEAN = {
    'engine/AppConstants.h': '#pragma once\n',
    'engine/system/FileReplace.h': '#include "engine/AppConstants.h"\n',
    'engine/tags/Id3v2Tag.h': '',
    'engine/decoding/AudioReader.h': '#include "engine/tags/Id3v2Tag.h"\n#include "engine/system/FileReplace.h"\n',
    'engine/formats/WavFileProcessingStrategy.h': '#include <engine/decoding/AudioReader.h>\n',
    'engine/formats/WavFileProcessingStrategy.cpp':
        '#include "engine/formats/WavFileProcessingStrategy.h"\n#include "engine/AppConstants.h"\n',
    'engine/cache/CacheEntry.h': '#include "engine/system/FileReplace.h"\n',
    'engine/batch/BatchProcessor.h':
        '  #  include "engine/cache/CacheEntry.h"\n#include "engine/formats/WavFileProcessingStrategy.h"\n',
    'app/jobs/ProcessingThread.h': '#include "engine/batch/BatchProcessor.h"\n#include "engine/system/FileReplace.h"\n',
    'app/Main.cpp': '#include "engine/AppConstants.h"\n#include "app/jobs/ProcessingThread.h"\n',
}

# (what the tree gains: {file: text appended}, what the report must say)
FAULTS = [
    ('an upward include that closes no cycle',
     {'engine/formats/WavFileProcessingStrategy.cpp': '#include "engine/cache/CacheEntry.h"\n'},
     'engine/formats includes engine/cache, which is above it'),
    ('an include of a folder on the same layer',
     {'engine/tags/Id3v2Tag.h': '#include "engine/system/FileReplace.h"\n'},
     'engine/tags includes engine/system, which is beside it'),
    ('the bottom file including a folder',
     {'engine/AppConstants.h': '#include "engine/tags/Id3v2Tag.h"\n'},
     'engine/AppConstants.h includes engine/tags, which is above it'),
    ('a folder the table does not name',
     {'engine/extras/Thing.h': '#include "engine/decoding/AudioReader.h"\n'},
     'engine/extras has no place in the layer table'),
    ('an include of a folder the table does not name',
     {'engine/batch/BatchProcessor.cpp': '#include "engine/extras/Thing.h"\n'},
     'engine/extras has no place in the layer table'),
    ('the shell reaching below the jobs',
     {'app/jobs/ProcessingThread.cpp': '#include "engine/formats/WavFileProcessingStrategy.h"\n'},
     'app/ includes engine/formats'),
    ('files of one folder including each other in a circle',
     {'engine/cache/CacheJournal.h': '#include "engine/cache/CacheEntry.h"\n',
      'engine/cache/CacheEntry.cpp': '#include "engine/cache/CacheJournal.h"\n'},
     'file cycle: engine/cache/CacheEntry -> engine/cache/CacheJournal -> engine/cache/CacheEntry'),
]


def write_tree(root, files):
    for path, text in files.items():
        full = os.path.join(root, path)
        os.makedirs(os.path.dirname(full), exist_ok=True)
        with open(full, 'a', encoding='utf-8') as out:
            out.write(text)


def run(root):
    return subprocess.run([sys.executable, SCRIPT, root], capture_output=True, text=True)


class IncludeLayers(unittest.TestCase):
    def test_a_tree_that_keeps_to_the_table_passes(self):
        with tempfile.TemporaryDirectory() as root:
            write_tree(root, CLEAN)
            result = run(root)
            self.assertEqual(result.returncode, 0, result.stdout + result.stderr)

    def test_each_include_against_the_table_is_refused_with_its_line(self):
        for what, files, message in FAULTS:
            with self.subTest(what), tempfile.TemporaryDirectory() as root:
                write_tree(root, CLEAN)
                write_tree(root, files)
                result = run(root)
                self.assertEqual(result.returncode, 1, result.stdout)
                self.assertIn(message, result.stdout)
                for path, text in files.items():
                    self.assertRegex(result.stdout, re.escape(path) + r':\d+: ' + re.escape(text.strip()))
                self.assertIn('1 include(s) against the layer table', result.stdout)

    def test_a_folder_without_engine_is_a_usage_error(self):
        with tempfile.TemporaryDirectory() as root:
            self.assertEqual(run(root).returncode, 2)


if __name__ == '__main__':
    unittest.main()
