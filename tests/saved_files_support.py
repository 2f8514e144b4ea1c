"""Damage done to files that torch.save wrote, for the tests of loading them."""
import struct
import zipfile

import torch


def record_data_offset(path, suffix):
    """The file offset of the data of the first zip record whose name ends with `suffix`."""
    with zipfile.ZipFile(path) as archive:
        info = next(i for i in archive.infolist() if i.filename.endswith(suffix))
    with open(path, "rb") as f:
        f.seek(info.header_offset)
        header = f.read(30)
    name_len, extra_len = struct.unpack("<HH", header[26:30])
    return info.header_offset + 30 + name_len + extra_len


def flip_record_byte(path, suffix="/data/0"):
    """Flips one byte inside the data of a tensor record: the record's CRC-32 goes stale, the
    file still loads (the framework's loader does not check CRCs) with one value changed."""
    before = torch.load(path, weights_only=True)
    offset = record_data_offset(path, suffix)
    with open(path, "r+b") as f:
        f.seek(offset)
        byte = f.read(1)
        f.seek(offset)
        f.write(bytes([byte[0] ^ 0x40]))
    after = torch.load(path, weights_only=True)
    assert type(after) is type(before)


def cut(path, keep=0.5):
    """Cuts the file to the first `keep` share of its bytes."""
    with open(path, "rb") as f:
        data = f.read()
    with open(path, "wb") as f:
        f.write(data[:int(len(data) * keep)])
