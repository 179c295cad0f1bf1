"""Unpacks rar archives with three readers that are not the library's, unar, bsdtar and Python's rarfile, and
holds what each wrote against what the library wrote:
rar_peers.py <work folder> <archive>...
The library's tree for an archive named X is <work folder>/X/ours; each peer writes beside it. Prints a line
an archive, "X unar:<verdict> bsdtar:<verdict> rarfile:<verdict>", a verdict being "same", "differs" or
"refuses" (the peer failed). As the library writes them, a symbolic link counts as a plain file holding its
text, a Windows junction to a folder as a folder."""
import os
import subprocess
import sys

import rarfile


def tree(root):
    """Every item below root by its path: None for a folder, else the bytes it holds (a link: its text)."""
    items = {}
    for folder, folders, files in os.walk(root):
        for name in folders + files:
            path = os.path.join(folder, name)
            if os.path.islink(path):
                items[os.path.relpath(path, root)] = os.readlink(path).encode()
            elif os.path.isdir(path):
                items[os.path.relpath(path, root)] = None
            else:
                with open(path, "rb") as f:
                    items[os.path.relpath(path, root)] = f.read()
    return items


def with_rarfile(archive, out):
    with rarfile.RarFile(archive, errors="strict") as rf:
        for info in rf.infolist():
            path = os.path.join(out, info.filename)
            link = info.file_redir and info.file_redir[0] <= rarfile.RAR5_XREDIR_WINDOWS_SYMLINK
            if info.isdir() and not link:
                os.makedirs(path, exist_ok=True)
                continue
            os.makedirs(os.path.dirname(path), exist_ok=True)
            with open(path, "wb") as f:
                f.write(info.file_redir[2].encode() if link else rf.read(info))


def unpack(peer, archive, out):
    os.makedirs(out)
    if peer == "rarfile":
        with_rarfile(archive, out)
        return
    command = ["unar", "-q", "-f", "-D", "-nr", "-o", out, archive] if peer == "unar" else \
        ["bsdtar", "-x", "-f", archive, "-C", out]
    subprocess.run(command, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                   check=True, timeout=120)


def main():
    os.environ["LC_ALL"] = "C.UTF-8"  # bsdtar, and rarfile through it, write names through the locale
    work = sys.argv[1]
    for archive in sys.argv[2:]:
        name = os.path.basename(archive)
        ours = tree(os.path.join(work, name, "ours"))
        verdicts = []
        for peer in ("unar", "bsdtar", "rarfile"):
            out = os.path.join(work, name, peer)
            try:
                unpack(peer, archive, out)
                verdict = "same" if tree(out) == ours else "differs"
            except Exception:  # whatever way a peer fails, it unpacked nothing to compare
                verdict = "refuses"
            verdicts.append(peer + ":" + verdict)
        print(name, *verdicts)


main()
