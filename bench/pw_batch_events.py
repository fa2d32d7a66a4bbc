"""The JSON lines that a run of pw_batch printed, read back by the bench scripts."""
import json
import os
import sys


def levelled(path, count, limited=True):
    """The events of the run whose lines are in the file at path. The run must have written
    count tracks, each through the limiter when limited, and reported no error; otherwise the
    bench ends here, naming the run by its file name."""
    name = os.path.splitext(os.path.basename(path))[0]
    events = [json.loads(line) for line in open(path) if line.strip()]
    written = [e for e in events if e["event"] == "result" and e["outputPath"]]
    bad = [e for e in events if e["event"] == "error" or (e["event"] == "result" and e["errorDuringProcessing"])]
    if len(written) != count or bad or (limited and not all(e["limiterGainReductionDb"] > 0 for e in written)):
        sys.exit(f"pw_batch did not {'limit' if limited else 'level'} all {count} tracks of {name}: "
                 f"{len(written)} written, {bad[:1]}")
    return events
