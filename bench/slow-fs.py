#!/usr/bin/python3
# A read-only view of a folder in which each file answers the first look at it only after a
# delay, as a share on a slow network does; after that it reads at full speed.
#   slow-fs.py SOURCE MOUNTPOINT SECONDS
# Ends when unmounted (fusermount3 -u -z MOUNTPOINT) or killed.
import errno
import os
import sys
import threading
import time

from fusepy import FUSE, FuseOSError, Operations


class Slow(Operations):
    def __init__(self, source, delay):
        self.source = source
        self.delay = delay
        self.seen = set()
        self.lock = threading.Lock()

    def _real(self, path):
        return os.path.join(self.source, path.lstrip("/"))

    def getattr(self, path, fh=None):
        real = self._real(path)
        if path != "/":
            with self.lock:
                first = path not in self.seen
                self.seen.add(path)
            if first:
                time.sleep(self.delay)
        try:
            st = os.lstat(real)
        except OSError as error:
            raise FuseOSError(error.errno)
        keys = ("st_mode", "st_nlink", "st_size", "st_uid", "st_gid", "st_atime", "st_mtime",
                "st_ctime")
        return {key: getattr(st, key) for key in keys}

    def readdir(self, path, fh):
        return [".", ".."] + os.listdir(self._real(path))

    def open(self, path, flags):
        if flags & (os.O_WRONLY | os.O_RDWR):
            raise FuseOSError(errno.EROFS)
        return os.open(self._real(path), os.O_RDONLY)

    def read(self, path, size, offset, fh):
        return os.pread(fh, size, offset)

    def release(self, path, fh):
        os.close(fh)
        return 0


if __name__ == "__main__":
    FUSE(Slow(sys.argv[1], float(sys.argv[3])), sys.argv[2], foreground=True, nothreads=False,
         ro=True)
