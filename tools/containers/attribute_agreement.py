#!/usr/bin/python3
"""Age and gender of face-api against GEAR's, both as the attribute container holds them, on faces
of opencv-doc's photograph and video: which network's outputs the container hands to the engine.

The faces: messi5.jpg (a man, 24 when the photograph was taken) and every 3rd frame of
Megamind.avi, its large faces (box at least 100 pixels wide) labelled by hand by frame range:
frames 0-99 and 152-199 a woman, 100-151 and 200-269 a man. Each face is cropped as the attribute
engine crops it (a square 1.2 times the box, B, G, R as p / 255) and run through the container's
network; face-api's gender is its male probability, GEAR's the first of its two; ages: face-api's
regressed age (recovered from the five class scores: the engine's class age nearest to it) and
GEAR's class.

  /usr/bin/python3 tools/containers/attribute_agreement.py models
"""
import os
import sys

import cv2
import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import pose_agreement as P  # noqa: E402

GEAR_AGES = ["below 20", "21-25", "26-30", "31-40", "41-50", "51-60", "above 60"]
ENGINE_AGES = [6, 24, 43, 58, 83]


def label(frame):
    return "woman" if frame < 100 or 152 <= frame < 200 else "man"


def main():
    models = sys.argv[1] if len(sys.argv) > 1 else "models"
    det = cv2.dnn.readNetFromONNX(os.path.join(models, "blazeface_letterbox.onnx"))
    net = cv2.dnn.readNetFromONNX(os.path.join(models, "face_attribute.onnx"))
    faces = []  # (who, crop)
    messi = cv2.imread(P.DATA + "messi5.jpg")
    faces += [("man", messi, b) for b in P.detect(det, messi)[:1]]
    cap = cv2.VideoCapture(P.DATA + "Megamind.avi")
    i = 0
    while True:
        ok, f = cap.read()
        if not ok:
            break
        if i % 3 == 0:
            faces += [(label(i), f, b) for b in P.detect(det, f) if b[3] - b[1] >= 100]
        i += 1
    rows = []
    for who, img, (_, l, t, r, b) in faces:
        side = max(r - l, b - t) * 1.2
        cl, ct = (l + r - side) / 2, (t + b - side) / 2
        warp = np.array([[128 / side, 0, -cl * 128 / side], [0, 128 / side, -ct * 128 / side]])
        crop = cv2.warpAffine(img, warp, (128, 128), flags=cv2.INTER_LINEAR) / 255.0
        # The network takes one face.
        net.setInput(crop[None].astype(np.float32))
        age, gender = net.forward(["age", "gender"])
        # GEAR's softmax heads: 7 age classes, 2 genders.
        heads = [n for n in net.getLayerNames() if n.split("!")[-1].startswith("gear0_softmax")]
        out = {o.size: o.reshape(-1) for o in net.forward(heads)}
        rows.append((who, ENGINE_AGES[int(np.argmax(age.reshape(-1)))], float(gender.reshape(-1)[0]),
                     int(np.argmax(out[7])), float(out[2][0])))
    for name, col in (("face-api", 2), ("GEAR", 4)):
        right = sum((r[col] > 0.5) == (r[0] == "man") for r in rows)
        print("%-8s gender right on %d of %d faces (%.0f %%)" % (name, right, len(rows), 100.0 * right / len(rows)))
    for who in ("woman", "man"):
        sel = [r for r in rows if r[0] == who]
        fa = np.bincount([ENGINE_AGES.index(r[1]) for r in sel], minlength=5)
        ge = np.bincount([r[3] for r in sel], minlength=7)
        print("%-5s %3d faces  face-api age classes %s  GEAR %s" % (
            who, len(sel), dict(zip(ENGINE_AGES, fa.tolist())), dict(zip(GEAR_AGES, ge.tolist()))))
    print("Messi (24): face-api %d, GEAR %s" % (rows[0][1], GEAR_AGES[rows[0][3]]))


if __name__ == "__main__":
    main()
