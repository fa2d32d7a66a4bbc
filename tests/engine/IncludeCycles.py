#!/usr/bin/env python3
"""Fails when the engine's folders, or its files, include each other in a circle.

Reads every `#include "engine/..."` line under engine/. A header and its source count as one
file (engine/x/Y.h and engine/x/Y.cpp are the unit engine/x/Y); a folder is the first level below
engine/ (files directly in engine/ form the folder "."). Any cycle between two or more folders,
or between two or more files, is printed with the include lines that make it, and the exit code
is 1.

Run as: IncludeCycles.py <engine folder>
"""

import os
import re
import sys

INCLUDE = re.compile(r'^\s*#\s*include\s*"(engine/[^"]+)"')


def read_graph(engine_dir):
    """unit -> {included unit: first include line}"""
    top = os.path.dirname(os.path.abspath(engine_dir))
    graph = {}
    for folder, _, names in os.walk(engine_dir):
        for name in sorted(names):
            if not name.endswith(('.h', '.cpp')):
                continue
            path = os.path.join(folder, name)
            relative = os.path.relpath(path, top)
            unit = os.path.splitext(relative)[0]
            edges = graph.setdefault(unit, {})
            with open(path, encoding='utf-8', errors='replace') as source:
                for number, line in enumerate(source, 1):
                    match = INCLUDE.match(line)
                    if match:
                        target = os.path.splitext(match.group(1))[0]
                        if target != unit:
                            edges.setdefault(target, f'{relative}:{number}: {line.strip()}')
    return graph


def folder_of(unit):
    parts = unit.split('/')
    return parts[1] if len(parts) > 2 else '.'


def folder_graph(graph):
    folders = {}
    for unit, edges in graph.items():
        for target, line in edges.items():
            a, b = folder_of(unit), folder_of(target)
            if a != b:
                folders.setdefault(a, {}).setdefault(b, line)
            folders.setdefault(b, {})
    return folders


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


def report(kind, graph):
    found = cycles(graph)
    for cycle in found:
        print(f'{kind} cycle: ' + ' -> '.join(cycle))
        for a, b in zip(cycle, cycle[1:]):
            print('    ' + graph[a][b])
    return len(found)


def main():
    if len(sys.argv) != 2 or not os.path.isdir(sys.argv[1]):
        print('usage: IncludeCycles.py <engine folder>', file=sys.stderr)
        return 2
    graph = read_graph(sys.argv[1])
    count = report('folder', folder_graph(graph)) + report('file', graph)
    if count:
        return 1
    print(f'{len(graph)} files: no folder or file of the engine includes itself through others')
    return 0


if __name__ == '__main__':
    sys.exit(main())
