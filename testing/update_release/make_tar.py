#!/usr/bin/env python3
"""Writes a tar archive entry by entry, hostile ones too, for the unpacking tests.

    make_tar.py OUT SPEC.json

SPEC: {"compression": "xz" | "gz" | "" , "entries": [ENTRY, ...]}, each ENTRY
  {"name": "bin/tamberlow", "type": "file" | "dir" | "symlink" | "hardlink" | "chr" | "blk" |
   "fifo", "data": "text", "size": N (N bytes of "x" instead of data), "mode": 493,
   "target": "link target", "uid": N, "mtime": N}
Names are written exactly as given ("../x", "/etc/x", "a//b", duplicates).
"""

import io
import json
import sys
import tarfile

TYPES = {"file": tarfile.REGTYPE, "dir": tarfile.DIRTYPE, "symlink": tarfile.SYMTYPE,
         "hardlink": tarfile.LNKTYPE, "chr": tarfile.CHRTYPE, "blk": tarfile.BLKTYPE,
         "fifo": tarfile.FIFOTYPE}


def main():
    out, spec_path = sys.argv[1], sys.argv[2]
    with open(spec_path) as f:
        spec = json.load(f)
    mode = "w:" + spec.get("compression", "xz") if spec.get("compression", "xz") else "w"
    with tarfile.open(out, mode, format=tarfile.PAX_FORMAT) as tar:
        for e in spec["entries"]:
            info = tarfile.TarInfo(e["name"])
            info.type = TYPES[e.get("type", "file")]
            info.mode = e.get("mode", 0o755 if info.type == tarfile.DIRTYPE else 0o644)
            info.uid = e.get("uid", 0)
            info.mtime = e.get("mtime", 1700000000)
            if "target" in e:
                info.linkname = e["target"]
            data = None
            if info.type == tarfile.REGTYPE:
                data = b"x" * e["size"] if "size" in e else e.get("data", "").encode()
                info.size = len(data)
            tar.addfile(info, io.BytesIO(data) if data is not None else None)


if __name__ == "__main__":
    main()
