#!/usr/bin/python3
"""Identity stability of a tarvik run, from its JSON lines.

An identifier change is a kept face whose identifier was not kept in the frame before (the first face
of the video is not a change). It is counted
as "the same face in the same place" when its box overlaps the last kept box of an identifier that
has just ended (IoU >= 0.5); such a change would have been avoided by a steadier tracker. Changes
are reported per shot (the cuts are frame numbers where a new shot starts).

  identity_report.py out/demo.jsonl [--cuts 98 154 200]
"""
import argparse
import sys

from report_common import iou, read_lines


def main():
    p = argparse.ArgumentParser()
    p.add_argument("jsonl")
    p.add_argument("--cuts", type=int, nargs="*", default=[98, 154, 200])
    a = p.parse_args()
    frames = read_lines(a.jsonl)
    shots = [0] + a.cuts
    def shot_of(f):
        return max(i for i, s in enumerate(shots) if f >= s)
    last_box = {}  # id -> (frame, box) of its last kept appearance
    prev_ids = set()
    changes = []
    det_frames = det_with_face = 0
    rejected_tracker = 0
    peaks = []
    for fr in frames:
        kept = [f for f in fr["faces"] if f["verdict"] == "kept"]
        if fr["source"] == "detector":
            det_frames += 1
            det_with_face += 1 if fr["detector"] else 0
        else:
            rejected_tracker += sum(1 for f in fr["faces"] if f["verdict"] == "rejected")
            peaks += [t["peak"] for t in fr["tracker"]]
        ids = set()
        for f in kept:
            fid, box = f["id"], f["smoothed"]
            ids.add(fid)
            if fid not in prev_ids and last_box:
                # the identifiers that ended lately (not kept in this frame)
                ended = [(i, fb) for i, fb in last_box.items() if i not in ids and fr["frame"] - fb[0] <= 10]
                best = max((iou(box, fb[1]) for _, fb in ended), default=0.0)
                changes.append((fr["frame"], fid, best, fr["source"]))
            last_box[fid] = (fr["frame"], box)
        prev_ids = ids
    per_shot = {}
    for frame, fid, best, source in changes:
        s = shot_of(frame)
        per_shot.setdefault(s, [0, 0])
        per_shot[s][0] += 1
        per_shot[s][1] += 1 if best >= 0.5 else 0
    same = sum(1 for c in changes if c[2] >= 0.5)
    print("identifier changes: %d, of them the same face in the same place: %d" % (len(changes), same))
    for s in range(len(shots)):
        end = shots[s + 1] - 1 if s + 1 < len(shots) else frames[-1]["frame"]
        c = per_shot.get(s, [0, 0])
        print("  shot %d (frames %d-%d): %d changes, %d same place" % (s, shots[s], end, c[0], c[1]))
    for frame, fid, best, source in changes:
        print("    frame %d (%s): new id %d, IoU with an ended id %.2f" % (frame, source, fid, best))
    print("detection frames with a face: %d of %d (%.1f %%)" % (det_with_face, det_frames,
                                                              100.0 * det_with_face / max(det_frames, 1)))
    print("tracker boxes rejected: %d; tracker frames: %d" % (rejected_tracker,
                                                               sum(1 for f in frames if f["source"] == "tracker")))
    return 0


if __name__ == "__main__":
    sys.exit(main())
