#!/usr/bin/env python3
"""Writes the starting inputs of every fuzz target into <out>/<target>/.

Audio comes from sox, flac, metaflac, lame and ffmpeg, so the seeds are what real
encoders write (Xing/Info and LAME tags, extensible WAV headers, AIFF-C, tags and
pictures); the cache files, settings files and helper frame streams are written here.
Every seed is small (most are well under 10 KB): libFuzzer mutates them thousands of
times a second. A few last 3.2 s at 8 kHz so that the loudness meter gets whole windows.

Usage: make-seeds.py <out-folder>
"""

import os
import shutil
import struct
import subprocess
import sys
import tempfile


def run(*args):
    subprocess.run(args, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def sox_synth(path, rate, channels, bits, seconds, encoding="signed-integer", extra=()):
    run("sox", "-n", "-r", str(rate), "-c", str(channels), "-b", str(bits), "-e", encoding,
        *extra, path, "synth", str(seconds), "sine", "440", "sine", "1000", "vol", "0.5")


def tiny_png():
    """A 1x1 PNG, enough for a picture block."""
    import zlib

    def chunk(kind, body):
        return struct.pack(">I", len(body)) + kind + body + struct.pack(">I", zlib.crc32(kind + body))

    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", 1, 1, 8, 2, 0, 0, 0))
            + chunk(b"IDAT", zlib.compress(b"\x00\xff\x00\x00")) + chunk(b"IEND", b""))


def syncsafe(n):
    return bytes([(n >> 21) & 0x7F, (n >> 14) & 0x7F, (n >> 7) & 0x7F, n & 0x7F])


def id3v2_with_picture(picture):
    """An ID3v2.3 tag holding a title and a front-cover APIC frame."""
    def frame(ident, body):
        return ident + struct.pack(">I", len(body)) + b"\x00\x00" + body

    body = frame(b"TIT2", b"\x00Seed") + frame(b"APIC", b"\x00image/png\x00\x03cover\x00" + picture)
    return b"ID3\x03\x00\x00" + syncsafe(len(body)) + body


def write(path, data):
    with open(path, "wb") as f:
        f.write(data)


def audio_seeds(out, tmp):
    wav, aiff, flac, mp3 = (os.path.join(out, "formats", k) for k in ("wav", "aiff", "flac", "mp3"))
    for d in (wav, aiff, flac, mp3):
        os.makedirs(d, exist_ok=True)

    # WAV: the sample formats the rewriter handles, big-endian RIFX, RF64, metadata chunks,
    # more than two channels, and a long low-rate file.
    sox_synth(f"{wav}/s16-stereo.wav", 44100, 2, 16, 0.03)
    sox_synth(f"{wav}/s24-mono-extensible.wav", 48000, 1, 24, 0.03)
    sox_synth(f"{wav}/s32-stereo.wav", 22050, 2, 32, 0.03)
    sox_synth(f"{wav}/f32-stereo.wav", 22050, 2, 32, 0.03, encoding="floating-point")
    sox_synth(f"{wav}/u8-mono-3s.wav", 8000, 1, 8, 3.2, encoding="unsigned-integer")
    sox_synth(f"{wav}/s16-rifx.wav", 8000, 2, 16, 0.05, extra=("-B",))
    sox_synth(f"{wav}/s16-6ch.wav", 8000, 6, 16, 0.01)
    sox_synth(f"{tmp}/base.wav", 16000, 2, 16, 0.05)
    run("ffmpeg", "-y", "-i", f"{tmp}/base.wav", "-rf64", "always", f"{wav}/s16-rf64.wav")
    run("ffmpeg", "-y", "-i", f"{tmp}/base.wav", "-write_bext", "1", "-metadata", "title=Seed",
        "-metadata", "artist=Fuzz", f"{wav}/s16-bext-list.wav")

    # AIFF and AIFF-C (uncompressed, and little-endian "sowt").
    sox_synth(f"{aiff}/s16-stereo.aiff", 44100, 2, 16, 0.03)
    sox_synth(f"{aiff}/s24-mono.aiff", 48000, 1, 24, 0.03)
    sox_synth(f"{aiff}/s8-mono-3s.aiff", 8000, 1, 8, 3.2)
    sox_synth(f"{aiff}/s32-stereo.aiff", 22050, 2, 32, 0.02)
    sox_synth(f"{aiff}/s16-aifc.aifc", 16000, 2, 16, 0.03, extra=("-t", "aifc"))
    os.rename(f"{aiff}/s16-aifc.aifc", f"{aiff}/s16-aifc.aiff")
    run("ffmpeg", "-y", "-i", f"{tmp}/base.wav", "-c:a", "pcm_s16le", "-f", "aiff", f"{aiff}/s16-sowt.aiff")

    # FLAC: bit depths, a long low-rate file, tags outside ASCII, pictures of several types,
    # an ID3v2 tag in front.
    sox_synth(f"{tmp}/s16.wav", 44100, 2, 16, 0.05)
    sox_synth(f"{tmp}/s24.wav", 48000, 1, 24, 0.03)
    sox_synth(f"{tmp}/s32.wav", 8000, 1, 32, 0.01)
    sox_synth(f"{tmp}/u8.wav", 8000, 1, 8, 3.2, encoding="unsigned-integer")
    encode = ("flac", "-s", "-f", "--no-padding", "-o")
    run(*encode, f"{flac}/s16-stereo.flac", f"{tmp}/s16.wav")
    run(*encode, f"{flac}/s24-mono.flac", f"{tmp}/s24.wav")
    run(*encode, f"{flac}/s32-mono.flac", f"{tmp}/s32.wav")
    run(*encode, f"{flac}/s8-mono-3s.flac", f"{tmp}/u8.wav")
    png = os.path.join(tmp, "cover.png")
    write(png, tiny_png())
    tagged = f"{flac}/tags-pictures.flac"
    shutil.copy(f"{flac}/s24-mono.flac", tagged)
    run("metaflac", "--set-tag=TITLE=Zürich – 東京", "--set-tag=ARTIST=Seed", "--set-tag=ALBUM=Fuzz",
        "--set-tag=DATE=2024", "--set-tag=TRACKNUMBER=7", "--set-tag=GENRE=Test", "--set-tag=COMMENT=c",
        "--set-tag=CUSTOM=one", "--set-tag=CUSTOM=two", tagged)
    run("metaflac", f"--import-picture-from=4|image/png|back||{png}", tagged)
    run("metaflac", f"--import-picture-from=3|image/png|Front ☆||{png}", tagged)
    other = f"{flac}/picture-type0-no-description.flac"
    shutil.copy(f"{flac}/s24-mono.flac", other)
    run("metaflac", f"--import-picture-from=0||||{png}", other)
    with open(f"{flac}/s24-mono.flac", "rb") as f:
        write(f"{flac}/id3v2-in-front.flac", id3v2_with_picture(tiny_png()) + f.read())

    # MP3: CBR with an Info tag, VBR with a Xing tag, MPEG-2 and MPEG-2.5 mono, frame CRCs,
    # ID3v2 and ID3v1 tags, no tag frame at all, and a long low-rate file.
    sox_synth(f"{tmp}/m44.wav", 44100, 2, 16, 0.1)
    sox_synth(f"{tmp}/m22.wav", 22050, 1, 16, 0.1)
    sox_synth(f"{tmp}/m8.wav", 8000, 1, 16, 3.2)
    lame = ("lame", "--quiet")
    run(*lame, "-b", "128", f"{tmp}/m44.wav", f"{mp3}/cbr-info.mp3")
    run(*lame, "-V", "4", f"{tmp}/m44.wav", f"{mp3}/vbr-xing.mp3")
    run(*lame, "-b", "32", "-m", "m", f"{tmp}/m22.wav", f"{mp3}/mpeg2-mono.mp3")
    run(*lame, "-b", "8", "-m", "m", f"{tmp}/m8.wav", f"{mp3}/mpeg25-mono-3s.mp3")
    run(*lame, "-b", "64", "-p", f"{tmp}/m44.wav", f"{mp3}/crc-stereo.mp3")
    run(*lame, "-b", "32", "-m", "m", "-p", f"{tmp}/m22.wav", f"{mp3}/crc-mpeg2-mono.mp3")
    run(*lame, "-b", "64", "-t", f"{tmp}/m44.wav", f"{mp3}/no-xing.mp3")
    run(*lame, "-b", "64", "--add-id3v2", "--tt", "Seed", "--ta", "Fuzz", f"{tmp}/m44.wav", f"{mp3}/id3v2-id3v1.mp3")
    run(*lame, "-b", "64", "--id3v1-only", "--tt", "Seed", f"{tmp}/m22.wav", f"{mp3}/id3v1-only.mp3")
    with open(f"{mp3}/no-xing.mp3", "rb") as f:
        write(f"{mp3}/id3v2-apic.mp3", id3v2_with_picture(tiny_png()) + f.read())
    # Stacked ID3v2 tags and junk in front of the audio, an APEv2 tag with a header and an
    # ID3v1 tag behind it.
    with open(f"{mp3}/mpeg2-mono.mp3", "rb") as f:
        audio = f.read()
    ape_item = struct.pack("<II", 4, 0) + b"Title\0Seed"
    ape_size = len(ape_item) + 32
    ape = (b"APETAGEX" + struct.pack("<IIII", 2000, ape_size, 1, 0xA0000000) + bytes(8) + ape_item
           + b"APETAGEX" + struct.pack("<IIII", 2000, ape_size, 1, 0x80000000) + bytes(8))
    id3v1 = b"TAG" + b"Seed".ljust(125, b"\0")
    write(f"{mp3}/stacked-id3v2-junk-ape-id3v1.mp3",
          id3v2_with_picture(tiny_png()) + id3v2_with_picture(tiny_png()) + bytes(range(7, 107)) + audio + ape + id3v1)

    # A VBRI header frame in place of lame's Info frame, and a leading ID3v2 tag whose size
    # bytes have their top bit set (00 00 82 AC: 300 bytes once masked).
    with open(f"{mp3}/cbr-info.mp3", "rb") as f:
        cbr = bytearray(f.read())
    length = 144 * 128000 // 44100 + ((cbr[2] >> 1) & 1)
    cbr[4:length] = bytes(length - 4)
    cbr[36:54] = b"VBRI\x00\x01\x00\x00\x00\x4b" + struct.pack(">II", len(cbr), 0)
    write(f"{mp3}/vbri.mp3", bytes(cbr))
    write(f"{mp3}/id3v2-masked-size.mp3", b"ID3\x03\x00\x00\x00\x00\x82\xac" + bytes(300) + audio)

    return wav, aiff, flac, mp3


def id3v2_tag_seeds(out):
    """Inputs of the ID3v2 tag reader: the first byte is the position asked about, the rest the
    data (tags in front of a frame header or a FLAC marker)."""
    def tag(version, flags, size_bytes, body_length):
        body = bytes((i * 7) & 0x7F for i in range(body_length))
        header = b"ID3" + bytes([version, 0, flags]) + size_bytes
        footer = b"3DI" + bytes([version, 0, flags]) + size_bytes if version == 4 and flags & 0x10 else b""
        return header + body + footer

    frame = b"\xff\xfb\x90\x00" + bytes(16)
    clean = tag(3, 0, syncsafe(300), 300)
    seeds = {
        "clean.bin": b"\x00" + clean + frame,
        "masked-size-bytes.bin": b"\x00" + tag(3, 0, b"\x00\x00\x82\xac", 300) + frame,
        "v24-footer.bin": b"\x00" + tag(4, 0x10, syncsafe(20), 20) + frame,
        "v23-footer-flag.bin": b"\x00" + tag(3, 0x10, syncsafe(20), 20) + frame,
        "stacked-before-flac.bin": b"\x00" + clean + tag(4, 0x10, syncsafe(12), 12) + tag(2, 0, syncsafe(0), 0) + b"fLaC",
        "at-position-5.bin": b"\x05" + frame[:5] + clean + frame,
        "cut-short.bin": b"\x00" + clean + tag(4, 0, syncsafe(200), 200)[:100],
    }
    folder = os.path.join(out, "id3v2_tags")
    os.makedirs(folder)
    for name, data in seeds.items():
        write(os.path.join(folder, name), data)


def copy_all(folders, destination, pick=lambda name: True):
    os.makedirs(destination, exist_ok=True)
    for folder in folders:
        for name in sorted(os.listdir(folder)):
            if pick(name):
                shutil.copy(os.path.join(folder, name), os.path.join(destination, os.path.basename(folder) + "-" + name))


CACHE_FILES = {
    "two-entries.yml": """processed_files:
  - file_path: /music/Album/01.wav
    last_modified: 1700000000000
    levels:
      lufs: -14
      peak: -1.20000005
      limiter_gain_reduction_db: 0
  - file_path: "/music/Zürich/02 – \\"quoted\\".flac"
    last_modified: -5
    levels:
      lufs: -9.5
      peak: 0
      limiter_gain_reduction_db: 2.75
target_loudness: -14
""",
    "empty.yml": "processed_files: []\ntarget_loudness: -16\n",
    "flow-style.yml": "{processed_files: [{file_path: a.mp3, last_modified: 1, levels: {lufs: -14, peak: -1}}], target_loudness: -14}\n",
    "special-floats.yml": """processed_files:
  - file_path: x
    last_modified: 9223372036854775807
    levels: {lufs: .nan, peak: -.inf, limiter_gain_reduction_db: .inf}
target_loudness: 1e-9
""",
    "anchors.yml": """base: &levels {lufs: -14, peak: -3, limiter_gain_reduction_db: 0}
processed_files:
  - {file_path: one, last_modified: 10, levels: *levels}
  - {file_path: two, last_modified: 0x10, levels: *levels}
target_loudness: -14
""",
    "missing-target.yml": "processed_files:\n  - file_path: a\n    last_modified: 1\n",
    "not-a-sequence.yml": "processed_files: {file_path: a}\ntarget_loudness: -14\n",
    "block-scalars.yml": "processed_files:\n  - file_path: |\n      multi\n      line\n    last_modified: 3\n    levels: ~\ntarget_loudness: !!float -14\n",
}


def settings_xml(values):
    lines = ['<?xml version="1.0" encoding="UTF-8"?>', "", "<PROPERTIES>"]
    lines += [f'  <VALUE name="{name}" val="{value}"/>' for name, value in values]
    lines.append("</PROPERTIES>")
    return "\n".join(lines) + "\n"


SETTINGS_FILES = {
    "full.xml": settings_xml([
        ("analytics_consent_version", "1"), ("backup_enabled", "1"), ("backup_path", "/home/u/Sicherung – Zürich"),
        ("show_file_format", "0"), ("show_peak_levels", "1"), ("show_overwrite_confirmation", "1"),
        ("enable_limiter", "0"), ("enable_limiter_for_mp3", "1"), ("analytics_consented", "1"),
        ("analytics_declined", "0"), ("analytics_open_count", "3"), ("analytics_timestamp", "1700000000000")]),
    "old-consent.xml": settings_xml([("analytics_consented", "1"), ("analytics_open_count", "12")]),
    "empty-values.xml": settings_xml([("analytics_consent_version", "0"), ("backup_enabled", ""),
                                      ("analytics_open_count", ""), ("backup_path", "")]),
    "odd-values.xml": settings_xml([("analytics_consent_version", "1"), ("analytics_open_count", "-2147483649"),
                                    ("analytics_timestamp", "99999999999999999999"), ("enable_limiter", "7abc"),
                                    ("backup_path", "&lt;a&amp;b&gt; &#x1F600;")]),
    "empty.xml": "",
    "not-properties.xml": '<?xml version="1.0"?><OTHER><VALUE name="backup_enabled" val="1"/></OTHER>\n',
    "nested.xml": "<PROPERTIES><VALUE name=\"backup_path\" val=\"x\"><VALUE name=\"y\" val=\"1\"/></VALUE><!-- c --><![CDATA[z]]></PROPERTIES>\n",
}


def frame(kind, *fields):
    body = kind.encode()
    for f in fields:
        if isinstance(f, int):
            body += struct.pack("<I", f)
        else:
            data = f.encode() if isinstance(f, str) else f
            body += struct.pack("<I", len(data)) + data
    return struct.pack("<I", len(body)) + body


HELPER_STREAMS = {
    # The first byte picks how the stream is cut into reads (1 + byte % 64 bytes each).
    "program-to-helper.bin": b"\x05" + frame("C", "window.bridge = {};", 0xFF202020) + frame("N", "pegelwerk://app/index.html")
        + frame("E", 7, "document.title") + frame("R", 3, 200, "text/html", "<html></html>") + frame("F"),
    "helper-to-program.bin": b"\x00" + frame("r", 1, "/index.html") + frame("m", '{"name":"getAllSettings","args":[],"id":4}')
        + frame("e", 7, 1, '{"a":[1,2.5,"x"]}') + frame("e", 8, 0, "TypeError") + frame("e", 9, 2, "") + frame("l", "pegelwerk://app/")
        + frame("k", ord("q"), 81, 2),
    "cut-short.bin": b"\x02" + frame("m", '{"x":1}')[:-3],
    "zero-length.bin": b"\x01" + frame("l", "a") + b"\x00\x00\x00\x00" + frame("l", "b"),
    "too-long.bin": b"\x03" + struct.pack("<I", 256 * 1024 * 1024 + 1) + b"m",
    "short-fields.bin": b"\x10" + frame("e", 1) + frame("R", 1, 2, "text/plain") + struct.pack("<I", 5) + b"m\xff\xff\xff\xff",
}


def main():
    if len(sys.argv) != 2:
        sys.exit(__doc__)

    out = sys.argv[1]
    shutil.rmtree(out, ignore_errors=True)
    os.makedirs(out)

    with tempfile.TemporaryDirectory() as tmp:
        wav, aiff, flac, mp3 = audio_seeds(out, tmp)

    copy_all([wav, aiff, flac, mp3], os.path.join(out, "reader"))
    copy_all([wav, aiff], os.path.join(out, "wav_aiff_rewriter"))
    copy_all([flac], os.path.join(out, "flac_tags"))
    copy_all([mp3], os.path.join(out, "mp3_parser"))
    copy_all([mp3], os.path.join(out, "mp3_gain"), pick=lambda name: "3s" not in name)
    shutil.rmtree(os.path.join(out, "formats"))
    id3v2_tag_seeds(out)

    for target, files in (("cache_file", CACHE_FILES), ("settings_file", SETTINGS_FILES),
                          ("helper_frames", HELPER_STREAMS)):
        os.makedirs(os.path.join(out, target))
        for name, content in files.items():
            write(os.path.join(out, target, name), content.encode() if isinstance(content, str) else content)


if __name__ == "__main__":
    main()
