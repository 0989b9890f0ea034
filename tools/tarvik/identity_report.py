#!/usr/bin/python3
"""Identity over time in a tarvik run, from its JSON lines.

Per shot (a shot starts at each cut frame given): the identifiers kept in it, how many faces they
stand for, the identifier changes in place and every identifier carried across the cut into the
shot. A change in place is a kept face whose identifier was not kept on the frame before while its
box overlaps (IoU >= 0.5) the last box of an identifier that ended within the 10 frames before: the
same face in the same place under a new identifier. An identifier kept in a shot and in the one
before it crossed the cut: the smoothing history of one face went on into another picture, and the
face it lands on is another person unless the same person stands in the same place in both shots.
The first frame after a cut with a face tells how far the smoothed box is from the detected one.

With --truth (JSON lines of {"frame": n, "faces": [{"person": name, "box": [l, t, r, b]}]}, the
shots taken from --cuts), every kept box is given to the person whose box holds its centre: the
identifiers on each person, changes in place (a person's identifier differs from the one it had when
last seen in the shot), identifiers carried across a cut with the people before and after, and the
coverage of the visible faces (frames on which a kept box that is not held covers the person).

Without --truth, the faces of a shot are counted as its identifiers less the changes in place, and
--faces gives the faces each shot really shows, for the check "identifiers <= faces + 1".

  identity_report.py out/demo.jsonl [--cuts 98 154 200] [--faces 2 1 1 1] [--truth T.jsonl]

Exit status 0; 1 when an identifier crossed a cut or a shot has more identifiers than its faces + 1.
"""
import argparse
import json
import sys

from report_common import iou, read_lines

MEGAMIND_CUTS = [98, 154, 200]
MEGAMIND_FACES = [2, 1, 1, 1]  # the woman and the man behind her; then one face per shot


def centre_inside(box, truth):
    cx, cy = (box[0] + box[2]) / 2.0, (box[1] + box[3]) / 2.0
    return truth[0] <= cx <= truth[2] and truth[1] <= cy <= truth[3]


def kept_faces(frame):
    return [f for f in frame["faces"] if f["verdict"] == "kept"]


def read_truth(path):
    truth = {}
    for t in read_lines(path):
        truth[t["frame"]] = t["faces"]
    return truth


def person_of(face, truth_faces):
    for t in truth_faces:
        if centre_inside(face["smoothed"], t["box"]):
            return t["person"]
    return None


def report(frames, cuts, faces_per_shot, truth):
    shots = [0] + sorted(cuts)

    def shot_of(n):
        return max(i for i, s in enumerate(shots) if n >= s)

    failed = False
    per_shot = [{"ids": set(), "changes": [], "carried": {}, "first": None, "kept": 0, "held": 0}
                for _ in shots]
    last_box = {}  # id -> (frame, box) of its last kept appearance
    id_shots = {}  # id -> shots it was kept in, in order
    id_person = {}  # (shot, id) -> people it was seen on
    prev_ids = set()
    last_person_id = {}  # (shot, person) -> identifier it had when last seen
    person_changes = {}
    coverage = {}  # shot -> [covered, visible]
    loop_cuts = [fr["frame"] for fr in frames if fr.get("cut")]
    for fr in frames:
        n = fr["frame"]
        s = shot_of(n)
        rec = per_shot[s]
        kept = kept_faces(fr)
        ids = set()
        for f in kept:
            fid, box = f["id"], f["smoothed"]
            ids.add(fid)
            rec["ids"].add(fid)
            if f.get("held"):
                rec["held"] += 1
            else:
                rec["kept"] += 1
            seen = id_shots.setdefault(fid, [])
            if not seen or seen[-1] != s:
                seen.append(s)
            if fid not in prev_ids:
                ended = [fb for i, fb in last_box.items() if i not in ids and n - fb[0] <= 10]
                best = max((iou(box, fb[1]) for fb in ended), default=0.0)
                if best >= 0.5 and shot_of(max(fb[0] for fb in ended)) == s:
                    rec["changes"].append((n, fid, best, fr["source"]))
            last_box[fid] = (n, box)
            if truth is not None:
                person = person_of(f, truth.get(n, []))
                if person is not None:
                    id_person.setdefault((s, fid), set()).add(person)
                    before = last_person_id.get((s, person))
                    if before is not None and before != fid:
                        person_changes.setdefault(s, []).append((n, person, before, fid))
                    last_person_id[(s, person)] = fid
        live = [f for f in kept if not f.get("held")]
        if rec["first"] is None and s > 0 and fr["source"] == "detector" and live:
            # On a detection frame a face's input is its detected box.
            rec["first"] = (n, min(iou(f["smoothed"], f["input"]["box"]) for f in live))
        if truth is not None:
            cov = coverage.setdefault(s, [0, 0])
            for t in truth.get(n, []):
                cov[1] += 1
                if any(not f.get("held") and centre_inside(f["smoothed"], t["box"]) for f in kept):
                    cov[0] += 1
        prev_ids = ids
    for fid, seen in id_shots.items():
        for a, b in zip(seen, seen[1:]):
            per_shot[b]["carried"][fid] = a

    print("cuts given: %s; cuts the loop found: %s" % (
        " ".join(str(c) for c in cuts) or "none", " ".join(str(c) for c in loop_cuts) or "none"))
    missed = [c for c in cuts if c not in loop_cuts]
    if missed:
        print("  cuts the loop missed: %s" % " ".join(str(c) for c in missed))
    total_changes = sum(len(r["changes"]) for r in per_shot)
    total_carried = sum(len(r["carried"]) for r in per_shot)
    print("identifier changes in place: %d; identifiers carried across a cut: %d" % (total_changes, total_carried))
    for s, rec in enumerate(per_shot):
        end = shots[s + 1] - 1 if s + 1 < len(shots) else frames[-1]["frame"]
        faces = len(rec["ids"]) - len(rec["changes"])
        line = "  shot %d (frames %d-%d): %d identifiers (%s), %d faces by place" % (
            s, shots[s], end, len(rec["ids"]), " ".join(str(i) for i in sorted(rec["ids"])), faces)
        if faces_per_shot is not None and s < len(faces_per_shot):
            ok = len(rec["ids"]) <= faces_per_shot[s] + 1
            failed = failed or not ok
            line += ", %d shown: %s" % (faces_per_shot[s], "ok" if ok else "TOO MANY IDENTIFIERS")
        print(line)
        print("    kept face-frames: %d (held: %d)" % (rec["kept"], rec["held"]))
        for n, fid, best, source in rec["changes"]:
            print("    change in place: frame %d (%s): new id %d, IoU with an ended id %.2f" % (n, source, fid, best))
        for fid, before in sorted(rec["carried"].items()):
            failed = True
            who = ""
            if truth is not None:
                a = sorted(id_person.get((before, fid), set()))
                b = sorted(id_person.get((s, fid), set()))
                who = ": on %s before, on %s after%s" % (
                    "/".join(a) or "no one", "/".join(b) or "no one",
                    " (another person)" if a and b and set(a) != set(b) else "")
            print("    CARRIED ACROSS THE CUT: id %d from shot %d%s" % (fid, before, who))
        if rec["first"] is not None:
            print("    first frame with a face: %d, smoothed against detected IoU %.2f" % rec["first"])
        if truth is not None:
            for n, person, before, fid in person_changes.get(s, []):
                print("    %s: id %d -> %d at frame %d" % (person, before, fid, n))
            people = {}
            for (shot, fid), names in id_person.items():
                if shot == s:
                    for p in names:
                        people.setdefault(p, set()).add(fid)
            for p in sorted(people):
                print("    %s: ids %s" % (p, " ".join(str(i) for i in sorted(people[p]))))
            cov = coverage.get(s, [0, 0])
            print("    coverage of visible faces: %d of %d" % (cov[0], cov[1]))
    det_frames = sum(1 for f in frames if f["source"] == "detector")
    det_with_face = sum(1 for f in frames if f["source"] == "detector" and f["detector"])
    print("detection frames with a face: %d of %d (%.1f %%)" % (det_with_face, det_frames,
                                                              100.0 * det_with_face / max(det_frames, 1)))
    return 1 if failed else 0


def main():
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("jsonl")
    p.add_argument("--cuts", type=int, nargs="*", default=None, help="first frames of the shots after the first")
    p.add_argument("--faces", type=int, nargs="*", default=None, help="faces each shot shows")
    p.add_argument("--truth", default=None)
    a = p.parse_args()
    frames = read_lines(a.jsonl)
    if not frames:
        print("no frames in %s" % a.jsonl)
        return 1
    cuts = a.cuts
    faces = a.faces
    if cuts is None:
        cuts = MEGAMIND_CUTS
        if faces is None and a.truth is None:
            faces = MEGAMIND_FACES
    truth = read_truth(a.truth) if a.truth else None
    return report(frames, cuts, faces, truth)


if __name__ == "__main__":
    sys.exit(main())
