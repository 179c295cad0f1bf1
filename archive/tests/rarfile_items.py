"""Prints each item of rar archives as Python's rarfile reads their headers: for each archive a line
"== <archive>", then "volume" for one volume of several (rarfile reads the whole set), else a line an item:
<crc> <size> <encrypted> <split> <folder> <what it redirects to>: 0 for none, "link" for a symbolic link
or junction, "copy" for any other kind (a hard link, a file copy)."""
import sys

import rarfile


def main():
    for path in sys.argv[1:]:
        print("==", path)
        try:
            archive = rarfile.RarFile(path)
        except rarfile.NeedFirstVolume:
            archive = None
        if not archive or len(archive.volumelist()) > 1:
            print("volume")
            continue
        for item in archive.infolist():
            split = 1 if item.flags & (rarfile.RAR_FILE_SPLIT_BEFORE | rarfile.RAR_FILE_SPLIT_AFTER) else 0
            redirection = 0
            if item.file_redir:
                redirection = "link" if 1 <= item.file_redir[0] <= 3 else "copy"
            print(item.CRC or 0, item.file_size, int(item.needs_password()), split, int(item.isdir()), redirection)


main()
