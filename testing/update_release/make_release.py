#!/usr/bin/env python3
"""Makes a signed release the way a release is published (docs/releases.md), for tests.

    make_release.py --tree TREE --site SITE --base-url URL --secret-key KEY
                    --version V --build B [--platform P] [--channel beta] [--notes URL]
                    [--timestamp N] [--archive NAME]

Packs TREE's top-level entries with `tar -cJf` into SITE/NAME (default release-B.tar.xz),
writes SITE/appcast.xml with one item whose enclosure is BASE-URL/NAME with the archive's
length and SHA-256, and signs it with `minisign -S` into SITE/appcast.xml.minisig (the key has
no password: `minisign -G -W`). --timestamp sets the trusted comment's signing time instead of
now. Prints {"archive", "length", "sha256"} as one line of JSON.
"""

import argparse
import hashlib
import json
import os
import platform
import subprocess
import time
from xml.sax.saxutils import escape, quoteattr


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--tree", required=True)
    parser.add_argument("--site", required=True)
    parser.add_argument("--base-url", required=True)
    parser.add_argument("--secret-key", required=True)
    parser.add_argument("--version", required=True)
    parser.add_argument("--build", required=True)
    parser.add_argument("--platform", default="linux-" + platform.machine())
    parser.add_argument("--channel")
    parser.add_argument("--notes", default="")
    parser.add_argument("--timestamp", type=int)
    parser.add_argument("--archive")
    args = parser.parse_args()

    os.makedirs(args.site, exist_ok=True)
    name = args.archive or f"release-{args.build}.tar.xz"
    archive = os.path.join(args.site, name)
    entries = sorted(os.listdir(args.tree))
    subprocess.run(["tar", "-cJf", archive, "-C", args.tree, *entries], check=True, timeout=300)
    with open(archive, "rb") as f:
        data = f.read()
    length, digest = len(data), hashlib.sha256(data).hexdigest()

    channel = f"\n      <tw:channel>{escape(args.channel)}</tw:channel>" if args.channel else ""
    url = args.base_url.rstrip("/") + "/" + name
    feed = f"""<?xml version="1.0" encoding="utf-8"?>
<rss version="2.0" xmlns:tw="urn:tamberlow:update:1">
  <channel>
    <title>Tamberlow</title>
    <item>
      <title>Tamberlow {escape(args.version)}</title>
      <link>{escape(args.notes)}</link>
      <tw:version>{escape(args.version)}</tw:version>
      <tw:build>{escape(args.build)}</tw:build>
      <tw:platform>{escape(args.platform)}</tw:platform>{channel}
      <tw:sha256>{digest}</tw:sha256>
      <enclosure url={quoteattr(url)} length="{length}" type="application/x-xz"/>
    </item>
  </channel>
</rss>
"""
    appcast = os.path.join(args.site, "appcast.xml")
    with open(appcast, "w", encoding="utf-8") as f:
        f.write(feed)
    timestamp = args.timestamp if args.timestamp is not None else int(time.time())
    comment = f"timestamp:{timestamp}\tfile:appcast.xml\thashed"
    subprocess.run(["minisign", "-S", "-s", args.secret_key, "-m", appcast, "-t", comment],
                   check=True, stdout=subprocess.DEVNULL, timeout=60)
    print(json.dumps({"archive": name, "length": length, "sha256": digest}), flush=True)


if __name__ == "__main__":
    main()
