#!/usr/bin/env python3
"""Fails when an include of the engine or of the shell goes against the engine's folder order.

The engine's folders form layers, lowest first (LAYERS). A file under engine/ may include its own
folder and every folder on a lower layer, never a folder on its own layer or above it; a folder
or a file directly in engine/ that the table does not name is refused too, so that a new one gets
its place here. The shell (app/) enters the engine only through the folders of APP_MAY_INCLUDE.
Within the engine, no files may include each other in a circle (a header and its source count as
one file: engine/x/Y.h and engine/x/Y.cpp are the unit engine/x/Y).

Reads every `#include "engine/..."` (or <engine/...>) line of the .h and .cpp files under engine/
and app/. Each include outside the table, and each cycle, is printed with the include line that
makes it, and the exit code is 1.

Run as: IncludeLayers.py <source folder>     (the folder that holds engine/ and app/)
"""

import os
import re
import sys

# The engine's layers, lowest first. A name is a folder below engine/, or a file directly in it.
LAYERS = [
    ['AppConstants.h'],   # names and limits the whole program shares
    ['system', 'tags'],   # the operating system's services; tag blocks of the formats
    ['decoding'],         # every block source, and the reader that picks one
    ['analysis'],         # the loudness meter and the analyser
    ['limiter'],          # the look-ahead limiter and its oversampler
    ['formats'],          # the WAV, AIFF and FLAC rewriters
    ['mp3'],              # the MP3 rewriter: lossless gain steps or re-encoding
    ['cache'],            # what was processed already
    ['staging'],          # the processing folder, the backup and the commit
    ['batch'],            # the job: one track after another, from admission to record
]

# What the shell may include from the engine: the jobs and their records (batch), the analyser
# of Analyze (analysis), the process, file and log helpers (system) and the shared constants.
APP_MAY_INCLUDE = {'AppConstants.h', 'system', 'analysis', 'batch'}

INCLUDE = re.compile(r'^\s*#\s*include\s*["<](engine/[^">]+)[">]')


def layer_of():
    return {name: level for level, names in enumerate(LAYERS) for name in names}


def read_includes(source_dir, top):
    """[(including file, included path, 'file:line: text')] for every engine include under top/."""
    found = []
    for folder, dirs, names in os.walk(os.path.join(source_dir, top)):
        dirs.sort()
        for name in sorted(names):
            if not name.endswith(('.h', '.cpp')):
                continue
            path = os.path.join(folder, name)
            relative = os.path.relpath(path, source_dir)
            with open(path, encoding='utf-8', errors='replace') as source:
                for number, line in enumerate(source, 1):
                    match = INCLUDE.match(line)
                    if match:
                        found.append((relative, match.group(1), f'{relative}:{number}: {line.strip()}'))
    return found


def engine_part(path):
    """The layer name of an engine path: its folder below engine/, or the file directly in it."""
    return path.split('/')[1]


def unit(path):
    return os.path.splitext(path)[0]


def layer_faults(includes):
    """The engine's includes that the layer table does not allow, each with its reason."""
    layers = layer_of()
    faults = []
    for source, target, line in includes:
        a, b = engine_part(source), engine_part(target)
        if a not in layers:
            faults.append(f'engine/{a} has no place in the layer table\n    {line}')
        elif b not in layers:
            faults.append(f'engine/{b} has no place in the layer table\n    {line}')
        elif a != b and layers[b] >= layers[a]:
            where = 'beside' if layers[b] == layers[a] else 'above'
            faults.append(f'engine/{a} includes engine/{b}, which is {where} it\n    {line}')
    return faults


def app_faults(includes):
    faults = []
    for _, target, line in includes:
        part = engine_part(target)
        if part not in APP_MAY_INCLUDE:
            allowed = ', '.join('engine/' + name for name in sorted(APP_MAY_INCLUDE))
            faults.append(f'app/ includes engine/{part}; it may include only {allowed}\n    {line}')
    return faults


def cycles(graph):
    """Every cycle that a depth-first walk meets, each as a list of nodes ending where it began."""
    found, state, stack = [], {}, []

    def visit(node):
        state[node] = 'open'
        stack.append(node)
        for target in sorted(graph.get(node, {})):
            if state.get(target) == 'open':
                found.append(stack[stack.index(target):] + [target])
            elif target not in state:
                visit(target)
        stack.pop()
        state[node] = 'done'

    sys.setrecursionlimit(10000)
    for node in sorted(graph):
        if node not in state:
            visit(node)
    return found


def cycle_faults(includes):
    graph = {}
    for source, target, line in includes:
        a, b = unit(source), unit(target)
        if a != b:
            graph.setdefault(a, {}).setdefault(b, line)
    faults = []
    for cycle in cycles(graph):
        lines = ''.join('\n    ' + graph[a][b] for a, b in zip(cycle, cycle[1:]))
        faults.append('file cycle: ' + ' -> '.join(cycle) + lines)
    return faults


def check(source_dir):
    """Every fault of the tree below source_dir, and the number of engine includes read."""
    engine = read_includes(source_dir, 'engine')
    app = read_includes(source_dir, 'app')
    return layer_faults(engine) + app_faults(app) + cycle_faults(engine), len(engine) + len(app)


def main():
    if len(sys.argv) != 2 or not os.path.isdir(os.path.join(sys.argv[1], 'engine')):
        print('usage: IncludeLayers.py <source folder holding engine/ and app/>', file=sys.stderr)
        return 2
    faults, count = check(sys.argv[1])
    for fault in faults:
        print(fault)
    if faults:
        print(f'{len(faults)} include(s) against the layer table')
        return 1
    print(f'{count} engine includes of engine/ and app/ follow the layer table, without file cycles')
    return 0


if __name__ == '__main__':
    sys.exit(main())
