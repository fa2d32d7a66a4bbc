#!/usr/bin/env python3
"""How close limited tracks come to their target, and whether Analyze foresees it.

A corpus of varied tracks made here with sox, flac and lame (22.05 to 96 kHz, mono and stereo,
2 s to 6 min, WAV, AIFF, FLAC, CBR and VBR MP3; dense noise, noise on a square wave, brown noise,
music-like passages with bursts, swells with clicks, a slow sine under hiss) is levelled by
`pw_batch process` at targets -8 to -16 LUFS, and measured by `pw_batch analyse` at the same
targets. For every track that the limiter levels it checks:

  - it lands within 0.1 LU of the target, or uses at least 5.9 dB of gain reduction;
  - it never lands more than 0.1 LU above the target;
  - Analyze predicts it (loudness within 0.3 LU, peak within 0.1 dB) or marks its prediction
    as an estimate (predictionIsEstimate); WAV, AIFF and FLAC are predicted exactly.

Usage: bench/bench_limiter_targets.py BUILD_DIR [--corpus DIR] [--targets -8,-10,...] [--quick]
       [--pw-batch PATH]
A corpus folder that already holds the tracks is used as it is. Exits 1 when a check fails.
"""

import argparse
import json
import os
import shutil
import subprocess
import sys
import tempfile
import time

# name, rate, channels, seconds, content, format
CORPUS = [
    ("dense-22k-mono", 22050, 1, 10, "pink", "aiff"),
    ("brown-22k-mono", 22050, 1, 6, "brown", "aiff"),
    ("square-22k-st", 22050, 2, 20, "square", "wav"),
    ("music-22k-st", 22050, 2, 30, "music", "flac"),
    ("short-44k-st", 44100, 2, 2, "pink", "wav"),
    ("short-44k-mono", 44100, 1, 2, "music", "aiff"),
    ("short-48k-st", 48000, 2, 3, "swell", "flac"),
    ("pink-32k-mono", 32000, 1, 12, "pink", "wav"),
    ("square-32k-st", 32000, 2, 15, "square", "flac"),
    ("music-44k-st", 44100, 2, 30, "music", "wav"),
    ("music-44k-mono", 44100, 1, 20, "music", "aiff"),
    ("swell-44k-st", 44100, 2, 60, "swell", "flac"),
    ("lowsine-44k-st", 44100, 2, 10, "lowsine", "wav"),
    ("brown-44k-st", 44100, 2, 10, "brown", "flac"),
    ("square-48k-st", 48000, 2, 20, "square", "aiff"),
    ("music-48k-st", 48000, 2, 45, "music", "flac"),
    ("swell-48k-mono", 48000, 1, 30, "swell", "wav"),
    ("pink-96k-st", 96000, 2, 10, "pink", "flac"),
    ("music-96k-st", 96000, 2, 20, "music", "wav"),
    ("swell-96k-mono", 96000, 1, 15, "swell", "aiff"),
    ("swell-44k-long", 44100, 2, 240, "swell", "wav"),
    ("music-48k-long", 48000, 2, 360, "music", "flac"),
    ("mp3-music-44k-cbr", 44100, 2, 30, "music", "mp3cbr"),
    ("mp3-swell-44k-vbr", 44100, 2, 60, "swell", "mp3vbr"),
    ("mp3-square-48k-cbr", 48000, 2, 20, "square", "mp3cbr"),
    ("mp3-pink-22k-mono", 22050, 1, 10, "pink", "mp3vbr"),
    ("mp3-short-44k", 44100, 2, 2, "music", "mp3cbr"),
    ("mp3-music-32k-mono", 32000, 1, 20, "music", "mp3cbr"),
    ("mp3-swell-44k-long", 44100, 2, 360, "swell", "mp3vbr"),
]

QUICK = {"dense-22k-mono", "brown-22k-mono", "short-44k-st", "music-44k-st", "square-48k-st",
         "mp3-music-44k-cbr", "mp3-swell-44k-vbr", "pink-96k-st"}


def sox(*args):
    subprocess.run(["sox", "-R", *map(str, args)], check=True, stderr=subprocess.DEVNULL)


def make_track(folder, name, rate, channels, seconds, content, fmt):
    """Writes one corpus track; returns its path."""
    extension = {"mp3cbr": "mp3", "mp3vbr": "mp3"}.get(fmt, fmt)
    path = os.path.join(folder, f"{name}.{extension}")
    if os.path.exists(path):
        return path

    scratch = tempfile.mkdtemp(dir=folder)
    wav = os.path.join(scratch, "track.wav")
    head = ["-n", "-r", rate, "-b", 24, "-c", channels]

    if content == "pink":
        sox(*head, wav, "synth", seconds, "pinknoise", "gain", "-n", "-10")
    elif content == "brown":
        sox(*head, wav, "synth", seconds, "brownnoise", "gain", "-n", "-10")
    elif content == "square":
        a, b = os.path.join(scratch, "a.wav"), os.path.join(scratch, "b.wav")
        sox(*head, a, "synth", seconds, "pinknoise", "vol", "0.1")
        sox(*head, b, "synth", seconds, "square", "110")
        sox("-m", a, b, wav, "gain", "-n", "-8")
    elif content == "music":
        parts = []
        for index, (length, synth) in enumerate([(seconds * 0.4, ["pinknoise", "vol", "0.15"]),
                                                 (0.005, ["square", "900", "vol", "0.99"]),
                                                 (seconds * 0.6 - 0.005, ["pinknoise", "vol", "0.6"])]):
            part = os.path.join(scratch, f"p{index}.wav")
            sox(*head, part, "synth", f"{length:.3f}", *synth)
            parts.append(part)
        sox(*parts, wav, "gain", "-n", "-3")
    elif content == "swell":
        bed, clicks = os.path.join(scratch, "bed.wav"), os.path.join(scratch, "clicks.wav")
        sox(*head, bed, "synth", seconds, "whitenoise", "lowpass", min(3000, rate // 2 - 100), "synth", seconds,
            "sine", "mix", 110, "sine", "mix", 165, "tremolo", 0.05, 60, "tremolo", 2, 40, "gain", "-n", "-8")
        sox(*head, clicks, "synth", seconds, "square", 2, "vol", 0.4, "highpass", min(3000, rate // 4))
        sox("-m", bed, clicks, wav)
    elif content == "lowsine":
        a, b = os.path.join(scratch, "a.wav"), os.path.join(scratch, "b.wav")
        sox(*head, a, "synth", seconds, "sine", "25", "vol", "0.7")
        sox(*head, b, "synth", seconds, "pinknoise", "vol", "0.05")
        sox("-m", a, b, wav, "gain", "-n", "-3")
    else:
        raise ValueError(content)

    if fmt == "wav":
        shutil.move(wav, path)
    elif fmt in ("aiff", "flac"):
        sox(wav, "-b", 16 if fmt == "aiff" else 24, path)
    elif fmt == "mp3cbr":
        subprocess.run(["lame", "--quiet", "-b", "192", wav, path], check=True)
    elif fmt == "mp3vbr":
        subprocess.run(["lame", "--quiet", "-V", "2", wav, path], check=True)

    shutil.rmtree(scratch)
    return path


def run_job(pw_batch, job, target, tracks, work, tag):
    """Runs pw_batch on the tracks; returns the last record of each track by file name."""
    home = os.path.join(work, f"home-{tag}")
    out = os.path.join(work, f"out-{tag}")
    shutil.rmtree(home, ignore_errors=True)
    shutil.rmtree(out, ignore_errors=True)
    os.makedirs(home)
    os.makedirs(out)
    args = [pw_batch, job, "--target", str(target), "--threads", "4"]
    if job == "process":
        args += ["--output", out]
    with open(os.path.join(work, f"{tag}.log"), "w") as log:
        result = subprocess.run(args + tracks, stdout=subprocess.PIPE, stderr=log, text=True,
                                env=dict(os.environ, HOME=home), check=False)
    records = {}
    for line in result.stdout.splitlines():
        event = json.loads(line)
        if event.get("event") == "result":
            records[event["filename"]] = event
    return records


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("build", nargs="?", default="build")
    parser.add_argument("--corpus")
    parser.add_argument("--targets", default="-8,-9,-10,-12,-14,-16")
    parser.add_argument("--quick", action="store_true", help="eight tracks only")
    parser.add_argument("--pw-batch", help="the pw_batch to measure (default: the build's)")
    options = parser.parse_args()

    pw_batch = options.pw_batch or os.path.join(os.path.abspath(options.build), "bench", "pw_batch")
    for tool in ("sox", "lame"):
        if shutil.which(tool) is None:
            print(f"bench_limiter_targets: {tool} missing, skipped")
            return 0

    work = tempfile.mkdtemp(prefix="pw_bench_targets.")
    corpus = options.corpus or os.path.join(work, "corpus")
    os.makedirs(corpus, exist_ok=True)
    entries = [c for c in CORPUS if not options.quick or c[0] in QUICK]
    tracks = [make_track(corpus, *entry) for entry in entries]

    limited = failures = 0
    worst_above = -99.0
    estimates = exact = 0
    rows = []
    started = time.time()

    for target in [int(t) for t in options.targets.split(",")]:
        written = run_job(pw_batch, "process", target, tracks, work, f"process{target}")
        predicted = run_job(pw_batch, "analyse", target, tracks, work, f"analyse{target}")

        for name, record in sorted(written.items()):
            if not record.get("outputPath") or not record.get("limiterGainReductionDb", 0) > 0:
                continue
            limited += 1
            loudness, reduction = record["adjustedLoudness"], record["limiterGainReductionDb"]
            peak = record["actualOutputPeakDb"]
            off = loudness - target
            worst_above = max(worst_above, off)
            problems = []
            if abs(off) > 0.1 and reduction < 5.9:
                problems.append("short of the target with room under the limit")
            if off > 0.1:
                problems.append("above the target")

            guess = predicted.get(name, {})
            estimate = bool(guess.get("predictionIsEstimate"))
            d_loud = (guess.get("adjustedLoudness") or -300.0) - loudness
            d_peak = (guess.get("actualOutputPeakDb") or -300.0) - peak
            if estimate:
                estimates += 1
            elif abs(d_loud) <= 0.3 and abs(d_peak) <= 0.1:
                exact += 1
            else:
                problems.append(f"Analyze off by {d_loud:+.2f} LU, {d_peak:+.2f} dB without saying it estimates")
            if not name.endswith(".mp3") and (estimate or abs(d_loud) > 1e-3 or abs(d_peak) > 1e-3):
                problems.append("Analyze does not predict a PCM/FLAC track exactly")

            failures += bool(problems)
            rows.append(f"{target:4d} {name:28s} {loudness:8.2f} {off:+6.2f} {reduction:5.2f} {peak:6.2f}"
                        f"  {'estimate' if estimate else f'{d_loud:+.2f}/{d_peak:+.2f}':>12s}  {'; '.join(problems) or 'ok'}")

    print("target track                         LUFS    off    GR   peak  Analyze-Start  check")
    print("\n".join(rows))
    print(f"\n{len(tracks)} tracks at targets {options.targets}: {limited} limited runs, {failures} failing a check;"
          f" furthest above the target {worst_above:+.2f} LU; Analyze exact on {exact}, an estimate on {estimates};"
          f" {time.time() - started:.0f} s")
    if options.corpus is None:
        shutil.rmtree(work)
    else:
        print(f"work files in {work}")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
