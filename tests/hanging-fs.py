#!/usr/bin/python3
# A file system whose files never answer: every look at a name under the mount point waits for
# ever, as a network share does when its server is gone. The folder itself lists them.
#   hanging-fs.py MOUNTPOINT NAME...
# Ends when unmounted (fusermount3 -u -z MOUNTPOINT) or killed.
import errno
import stat
import sys
import threading

from fusepy import FUSE, FuseOSError, Operations


class Hanging(Operations):
    def __init__(self, names):
        self.names = names

    def getattr(self, path, fh=None):
        if path == "/":
            return {"st_mode": stat.S_IFDIR | 0o755, "st_nlink": 2}
        if path.lstrip("/") in self.names:
            threading.Event().wait()  # the server is gone
        raise FuseOSError(errno.ENOENT)

    def readdir(self, path, fh):
        return [".", ".."] + self.names


if __name__ == "__main__":
    FUSE(Hanging(sys.argv[2:]), sys.argv[1], foreground=True, nothreads=False)
