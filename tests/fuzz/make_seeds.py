#!/usr/bin/python3
"""Writes the seed corpora of the fuzz targets whose inputs are packed binary records.

Each record follows the field order its harness reads (little-endian); the harnesses read zeros
past the end of an input. Run from anywhere: python3 tests/fuzz/make_seeds.py
"""
import os
import struct

HERE = os.path.dirname(os.path.abspath(__file__))


def u8(*v): return struct.pack('<%dB' % len(v), *v)
def u16(*v): return struct.pack('<%dH' % len(v), *v)
def u32(*v): return struct.pack('<%dI' % len(v), *v)
def i32(*v): return struct.pack('<%di' % len(v), *v)
def f32(*v): return struct.pack('<%df' % len(v), *v)


def write(target, name, data):
    folder = os.path.join(HERE, 'corpus', target)
    os.makedirs(folder, exist_ok=True)
    with open(os.path.join(folder, name), 'wb') as f:
        f.write(data)


def tensor():
    # mode 0: CreateTensor(n, c, h, w, dataType, fill)
    write('tensor', 'create_small', u8(0) + u32(1, 3, 4, 4) + u8(0, 7))
    write('tensor', 'create_half', u8(0) + u32(2, 1, 5, 3) + u8(1, 255))
    write('tensor', 'create_wraps', u8(0) + u32(27905, 8681, 49477, 384773) + u8(0, 1))
    # mode 1: description fields (kind, value) for dataType, n, c, h, w, then the size kind
    def small(v): return u8(1, v)
    def big(v): return u8(0) + u32(v)
    write('tensor', 'desc_exact', u8(1) + small(0) + small(1) + small(3) + small(4) + small(4) + u8(1))
    write('tensor', 'desc_wraps', u8(1) + small(0) + big(27905) + big(8681) + big(49477) + big(384773) + u8(2))
    write('tensor', 'desc_text', u8(1) + u8(3, 2) + b'+4' + small(1) + small(1) + small(1) + small(1) + u8(0) +
          u8(3, 3) + b' 4\n')


def npu_header(fmt, csc, chroma, swap, batch, w, h, matrix=(0,) * 9, inbias=(0, 0, 0)):
    head = u8(fmt, csc, chroma, swap, batch, 1 if batch > 1 else 0, 0, 0) + i32(w, h)
    head += struct.pack('<9h', *matrix) + u8(0, 0, 0) + u8(*inbias)
    return head + bytes(64 - len(head))


def npu_record(crop=None, resize=None, pad=None, rotate=0, mean=(0, 0, 0, 0), var=0x3C00):
    rec = u8(crop is not None, resize is not None, pad is not None, rotate) + bytes(4)
    rec += i32(*(crop or (0, 0, 0, 0))) + i32(*(resize or (0, 0, 0, 0))) + i32(*(pad or (0, 0, 0, 0)))
    rec += struct.pack('<4h', *mean) + u16(0, 0, 0, 0) + u16(var, var, var, var)
    return rec + bytes(96 - len(rec))


BT601_BGR = (298, 516, 0, 298, -100, -208, 298, 0, 409)


def npu_stage():
    # spec: channels, height, width, nhwc, maxBatch; then the block's length and bytes, the image
    # size delta and the image's byte pattern
    def seed(name, channels, height, width, nhwc, max_batch, block, delta=0, pattern=b'\x10\x80\xf0'):
        write('npu_stage', name, u8(channels) + u16(height, width) + u8(nhwc, max_batch) + u16(len(block)) +
              block + i32(delta) + pattern)
    yuv = npu_header(1, 1, 0, 0, 1, 64, 64, BT601_BGR, (16, 128, 128))
    seed('yuv_letterbox', 3, 64, 64, 0, 1,
         yuv + npu_record(resize=(64, 64, 48, 32), pad=(16, 16, 8, 8), mean=(104, 117, 123, 0)))
    xbgr = npu_header(2, 0, 0, 1, 2, 32, 32)
    seed('xbgr_crop_turn', 3, 24, 16, 1, 2,
         xbgr + npu_record(crop=(4, 2, 16, 24), rotate=2) + npu_record(crop=(0, 0, 24, 16), rotate=1))
    luma = npu_header(1, 1, 0, 0, 1, 32, 16, (256, 0, 0, 0, 0, 0, 0, 0, 0))
    seed('yuv_luma_short_image', 1, 16, 32, 0, 0, luma + npu_record(), delta=-1)


def frame(w, h, stride, kind=1, delta=0, seed=0, degree=0, fmt=11):
    return f32(w, h, stride) + i32(degree) + u8(fmt, kind) + i32(delta) + u8(seed)


def record(crop=None, resize=None, pad=None, mean=None, var=None, rotate=0, fmt=11):
    def part(values, n, pack):
        return pack(*(values or (0,) * n)) + u8(values is not None)
    return (part(crop, 4, u32) + part(resize, 4, u32) + part(pad, 4, u32) + part(mean, 4, u16) +
            part(var, 4, u16) + u8(rotate, fmt & 0xFF))


DET_MEAN = (104, 117, 123, 0)
ONE = (0x3C00,) * 4


def aipp_cpu():
    # uint8Input, imgFormat, calls; per call a frame, the record count and the records
    def seed(name, uint8, calls):
        write('aipp_cpu', name, u8(uint8, 11, len(calls) - 1) + b''.join(calls))
    seed('float_letterbox', 0, [frame(64, 48, 64) + u8(1) +
                                record(resize=(64, 48, 32, 24), pad=(0, 0, 0, 8), mean=DET_MEAN, var=ONE)])
    seed('float_bilinear_turn', 0, [frame(24, 20, 32) + u8(1) +
                                    record(crop=(4, 2, 16, 16), resize=(16, 16, 40, 24), pad=(2, 2, 2, 2),
                                           mean=DET_MEAN, var=ONE, rotate=1)])
    seed('uint8_direct_then_resample', 1, [
        frame(32, 32, 32) + u8(1) + record(resize=(32, 32, 32, 32), pad=(0, 0, 0, 0)),
        frame(32, 32, 32, seed=9) + u8(2) + record(resize=(32, 32, 20, 12), pad=(1, 1, 1, 1), rotate=2, fmt=10) +
        record()])
    seed('uint8_short_frame', 1, [frame(64, 64, 64, delta=-1) + u8(1) + record(resize=(64, 64, 16, 16))])


def aipp_npu():
    # imgFormat, calls; per call a frame, the record count and the records
    def seed(name, img_format, calls):
        write('aipp_npu', name, u8(img_format, len(calls) - 1) + b''.join(calls))
    face = record(crop=(8, 8, 32, 32), resize=(32, 32, 48, 32), pad=(0, 0, 0, 16), mean=DET_MEAN, var=ONE)
    seed('yuv_three_then_one', 1, [frame(64, 64, 64, fmt=1) + u8(3) + face * 3,
                                   frame(64, 64, 64, fmt=1) + u8(1) + face])
    seed('bgr_letterbox', 11, [frame(32, 32, 32) + u8(1) +
                               record(resize=(32, 32, 24, 16), pad=(4, 8, 4, 8), mean=DET_MEAN, var=ONE)])
    seed('bgr_short_frame', 11, [frame(32, 32, 32, delta=-3) + u8(1) + record(resize=(32, 32, 16, 16))])
    # a description thousands of times larger than its buffer: refused before anything that size is made
    seed('bgr_description_beyond_buffer', 11, [frame(30000, 30000, 30000) + u8(1) + record()])
    seed('bgr_description_without_tensor', 11, [frame(30000, 30000, 30000, kind=0) + u8(1) + record()])


NAN = float('nan')
INF = float('inf')


def decoders():
    # decoder, topK, wild (not 0 mod 8: the detector's parameters), input width and height - 16,
    # frame width and height, scales (x100 - 1), threshold (x100 - 1), YOLOX padding; then the shape
    # mode (not 0 mod 4: the decoder's own layout) and its map sizes, the output count change, the
    # null output, the fill value and the single writes (output, index, value)
    params = u8(20, 1) + u16(112, 112, 640, 480, 399, 399) + u8(37, 0, 0)

    def writes(*cells):
        return u8(len(cells)) + b''.join(u8(o) + u16(i) + f32(v) for o, i, v in cells)
    write('decoders', 'scrfd', u8(0) + params + u8(1, 15, 15, 7, 7, 3, 3) + u8(1, 0) + f32(-10.0) +
          writes((0, 0, 5.0), (1, 0, 3.0), (1, 1, 2.5), (2, 0, 1.0), (2, 256, 1.5), (3, 5, 4.0), (4, 70, 1.0),
                 (5, 64, NAN)))
    write('decoders', 'scrfd_uni', u8(1) + params + u8(1, 7, 9, 3, 5, 1, 2) + u8(1, 0) + f32(-10.0) +
          writes((0, 3, 4.0), (1, 3, 2.0), (1, 66, INF), (2, 1, 3.0), (3, 9, 1e30)))
    write('decoders', 'scrfd_landmark', u8(2) + params + u8(1, 3, 3) + u8(1, 0) + f32(-10.0) +
          writes((0, 4, 2.0), (1, 4, 1.0), (2, 4, 0.5), (2, 13, NAN)))
    write('decoders', 'yolox_cls', u8(3) + params + u8(1, 1) + u8(15, 15, 3, 3, 7, 7, 1, 1, 3, 3, 0, 0) +
          u8(1, 0) + f32(0.0) + writes((0, 17, 0.9), (2, 273, 0.95), (3, 0, 0.8), (1, 17, 0.5), (7, 0, NAN)))
    write('decoders', 'yolox_plain', u8(3) + params + u8(1, 0) + u8(9, 11, 2, 2, 4, 4, 1, 1, 2, 2, 0, 0) +
          u8(1, 0) + f32(0.0) + writes((1, 3, 0.9), (2, 0, 0.9), (0, 3, 0.25), (0, 123, 20.0)))
    write('decoders', 'single_head', u8(4) + params + u8(12, 10, 3, 3, 1, 0) + f32(0.5) +
          writes((3, 4, NAN), (1, 7, -INF)))
    write('decoders', 'wild_shapes', u8(0, 5, 0) + f32(1.0, 0.0) + f32(NAN) + u8(2) + f32(64.0, 64.0) +
          f32(100.0, 100.0, 1.0, 1.0, 0.5, 0.0, 0.0) + u8(0, 9) + bytes(36) + u8(1, 0) + f32(1.0) + u8(0))


def detection_output():
    # grids (rows, cols, per cell), score and box input lists, box stride, input size, score and
    # NMS thresholds, keepTopK, records, label, table length change; then the fetched outputs
    # (count, exact sizes unless 0 mod 4, the null one, sizes) and their values
    def writes(*cells):
        return u8(len(cells)) + b''.join(u8(o) + u16(i) + f32(v) for o, i, v in cells)
    blaze = (u8(2, 16, 16, 2, 8, 8, 6) + u8(1, 1, 0, 1) + u8(16) + f32(128.0, 0.5, 0.3) + u16(20, 20) +
             f32(1.0) + u8(0) + u8(2, 1, 0) + u16(0, 0))
    write('detection_output', 'blazeface', blaze + f32(-20.0) +
          writes((0, 5, 4.0), (0, 6, 3.9), (1, 80, 1.0), (1, 82, 30.0), (1, 83, 30.0), (1, 96, 2.0),
                 (1, 98, 30.0), (1, 99, 30.0), (0, 700, NAN), (0, 701, 5.0), (1, 11218, INF)))
    write('detection_output', 'split_inputs', u8(1, 4, 4, 1) + u8(2, 1, 0, 1, 2) + u8(4) + f32(64.0, 0.1, 0.5) +
          u16(5, 3) + f32(2.0) + u8(0) + u8(3, 0, 0) + u16(10, 6, 64) + f32(0.0) +
          writes((0, 1, 3.0), (1, 2, 2.0), (2, 0, 1.0), (2, 9, 1e38)))


def detectors():
    # detector (416, 640, SCRFD, SCRFD UNI), model, element type (0, 1, 4), device, injected failures
    # (1 in n, 0 none) and their seed, frame width / 16 - 1, height / 2 - 1 and pixel seed; then the
    # run: the byte pattern of every output, single 4-byte writes (output, element, bits), error flag
    def seed(name, kind, model, type_index, device, one_in, w16, h2, cells, fail=0):
        run = u32(0) + u8(len(cells)) + b''.join(u8(o) + u16(i) + v for o, i, v in cells) + u8(fail)
        write('detectors', name, u8(kind, model, type_index, device, one_in) + u32(7) + u8(w16, h2, 3) + run)
    face = [(0, 2, f32(0.9)), (0, 3, f32(0.1)), (0, 4, f32(0.1)), (0, 5, f32(0.5)), (0, 6, f32(0.6)),
            (0, 9, f32(0.95)), (0, 10, f32(NAN)), (0, 12, f32(1e30)), (0, 13, f32(INF))]
    seed('table416_cpu', 0, 0, 0, 1, 0, 3, 23, face)
    seed('table640_npu_uint8', 1, 0, 2, 0, 0, 3, 23, [(0, 0, u8(0, 0, 230, 25)), (0, 1, u8(25, 128, 153, 0))])
    seed('table_short', 1, 1, 0, 1, 0, 1, 15, face)
    seed('scrfd_cpu', 2, 2, 0, 1, 0, 7, 31, [(0, 0, f32(5.0)), (1, 0, f32(3.0)), (2, 0, f32(1.0)),
                                            (2, 64, f32(1.0)), (2, 128, f32(1.5)), (2, 192, f32(2.0))])
    seed('scrfd_uni_half', 3, 3, 1, 1, 0, 3, 15, [(0, 0, u8(0, 0x44, 0, 0x44)), (1, 0, u8(0, 0x3c, 0, 0x3c))])
    seed('scrfd_odd_faults', 2, 4, 0, 0, 1, 3, 15, [(1, 3, f32(3.0))])
    seed('wrong_model', 0, 2, 0, 1, 0, 3, 15, face)


def host_loop():
    # loop mode (cadence 1 + n % 4; bits 2 to 6: slow-down, hold tracker, no cut detection, no hold of
    # missed faces, fixed cadence), frame count - 1; per frame: description mode (not 0 mod 4:
    # width - 8, height - 8, stride pad), orientation (n % 4 quarter turns below 0xF0, else that
    # degree), buffer kind (0 mod 8 none, 1 with the size change), size change, texture shift; the
    # boxes the detector gives (mode, conf, left, top, width, height as 1/255 of the frame, id) and
    # its failure (0 mod 8)
    def frame(w, h, pad=0, turn=0, kind=2, delta=0, shift=0):
        return u8(1, w - 8, h - 8, pad, turn, kind) + i32(delta) + u8(shift)

    def boxes(*bs):
        return u8(len(bs)) + b''.join(u8(1) + u8(*b) for b in bs)
    face = (230, 60, 60, 80, 90, 0)
    two = boxes(face, (230, 150, 120, 60, 60, 1))
    seq = b''.join(frame(120, 96, shift=2 * k) + two + u8(1) for k in range(5))
    write('host_loop', 'detect_then_track', u8(1, 4) + seq)
    # the second face leaves the detector's boxes for two frames and comes back
    gap = b''.join(frame(120, 96, shift=k) + (boxes(face) if k in (2, 3) else two) + u8(1) for k in range(6))
    write('host_loop', 'missed_face_held', u8(0, 5) + gap)
    write('host_loop', 'turned_and_failing',
          u8(2, 3) + frame(96, 120, turn=1) + two + u8(1) + frame(96, 120, turn=3) + two + u8(0) +
          frame(96, 120, turn=0xF5) + two + u8(1) + frame(96, 120, turn=2) + boxes(face) + u8(1))
    write('host_loop', 'stride_and_short_buffer',
          u8(1, 2) + frame(64, 64, pad=3) + boxes(face) + u8(1) + frame(64, 64, kind=1, delta=-100) + boxes() +
          u8(1) + frame(64, 64, pad=0xF0) + boxes(face) + u8(1))
    wild = u8(2) + u8(0) + f32(2.0, 0.0, 0.0, 2e9, 32.0) + i32(0) + u8(0) + f32(NAN, 1.0, 1.0, 20.0, 20.0) + i32(1)
    write('host_loop', 'host_boxes_huge_and_nan',
          u8(0, 2) + frame(64, 64) + wild + u8(1) + frame(64, 64) + wild + u8(1) + frame(64, 64) + wild + u8(1))
    write('host_loop', 'description_over_small_buffer',
          u8(1, 1) + frame(64, 64) + boxes(face) + u8(1) + u8(0) + f32(256.0, 256.0, 256.0) + u8(0, 1) +
          i32(-(256 * 256 * 3 // 2) + 64 * 64 * 3 // 2) + u8(0) + boxes(face) + u8(1))


def nms():
    # threshold byte, topK byte, count, then per box: confidence byte (0x80-0xBF: NaN), l, t, w, h
    nan = 0x80
    write('nms', 'nan_twins', u8(50, 0xFF, 4) + u8(nan, 0, 0, 10, 10) + u8(64, 0, 0, 10, 10) +
          u8(100, 20, 0, 10, 10) + u8(nan, 20, 0, 10, 10))
    write('nms', 'chain_top2', u8(30, 2, 5) + u8(10, 0, 0, 8, 8) + u8(20, 4, 0, 8, 8) + u8(30, 8, 0, 8, 8) +
          u8(nan, 12, 0, 8, 8) + u8(0xFF) + f32(INF) + u8(16, 0, 8, 8))
    write('nms', 'wild_corners', u8(0xF0) + f32(0.5) + u8(0xFF, 3) + u8(90, 0xFF) + f32(NAN) + u8(0, 5, 5) +
          u8(60, 1, 1, 5, 5) + u8(0xFF) + f32(-INF) + u8(0xFF) + f32(1e38) + u8(2, 30, 30))


TARGETS = {'nms': nms, 'host_loop': host_loop, 'detectors': detectors, 'detection_output': detection_output, 'decoders': decoders, 'tensor': tensor, 'npu_stage': npu_stage, 'aipp_cpu': aipp_cpu, 'aipp_npu': aipp_npu}

if __name__ == '__main__':
    for make in TARGETS.values():
        make()
