#!/usr/bin/env python3
"""POSIX steps run in one directory; prints one line per step.

    posix_steps.py DIR

Each line is "STEP <name> <outcome>", where the outcome is "ok", a value the
step checked ("ok:<value>"), or the name of the errno the step ended with.
The same steps run on a local file system and on a 9P mount must print the
same lines.
"""

import errno
import fcntl
import mmap
import os
import stat
import sys
import time

ROOT = sys.argv[1]
USER = 1000  # a non-root uid/gid for the permission steps


def p(*parts):
    return os.path.join(ROOT, *parts)


def write_file(path, data, mode=0o644):
    fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, mode)
    try:
        os.write(fd, data)
    finally:
        os.close(fd)


def read_file(path):
    with open(path, "rb") as f:
        return f.read()


def as_user(fn):
    """Runs fn in a child with uid/gid USER; the child's outcome is returned."""
    r, w = os.pipe()
    pid = os.fork()
    if pid == 0:
        os.close(r)
        try:
            os.setgroups([])
            os.setgid(USER)
            os.setuid(USER)
            out = fn()
            msg = "ok" if out is None else "ok:" + str(out)
        except OSError as e:
            msg = errno.errorcode.get(e.errno, str(e.errno))
        except Exception as e:  # noqa: BLE001 - reported as the step's outcome
            msg = "fail:" + type(e).__name__ + ":" + str(e).replace(" ", "_")
        os.write(w, msg.encode())
        os._exit(0)
    os.close(w)
    msg = b""
    while True:
        b = os.read(r, 256)
        if not b:
            break
        msg += b
    os.close(r)
    os.waitpid(pid, 0)
    return msg.decode()


STEPS = []


def step(fn):
    STEPS.append(fn)
    return fn


# ---- files ----
@step
def create_excl():
    os.close(os.open(p("f1"), os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o644))


@step
def create_excl_exists():
    os.close(os.open(p("f1"), os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o644))


@step
def write_read_back():
    data = bytes(range(256)) * 300
    write_file(p("f1"), data)
    return read_file(p("f1")) == data


@step
def append_mode():
    fd = os.open(p("f1"), os.O_WRONLY | os.O_APPEND)
    os.write(fd, b"tail")
    os.close(fd)
    d = read_file(p("f1"))
    return (len(d), d[-4:].decode())


@step
def sparse_pwrite():
    fd = os.open(p("sparse"), os.O_RDWR | os.O_CREAT, 0o644)
    os.pwrite(fd, b"x", 1 << 20)
    st = os.fstat(fd)
    hole = os.pread(fd, 16, 4096)
    os.close(fd)
    return (st.st_size, hole == bytes(16))


@step
def open_missing():
    os.open(p("missing"), os.O_RDONLY)


@step
def unlink_missing():
    os.unlink(p("missing"))


@step
def fsync_file():
    fd = os.open(p("f1"), os.O_RDWR)
    os.fsync(fd)
    os.fdatasync(fd)
    os.close(fd)


@step
def truncate_up():
    write_file(p("t"), b"abc")
    os.truncate(p("t"), 10000)
    d = read_file(p("t"))
    return (len(d), d[:3].decode(), d[3:] == bytes(9997))


@step
def truncate_down():
    os.truncate(p("t"), 2)
    return read_file(p("t")).decode()


@step
def truncate_updates_mtime():
    os.utime(p("t"), (1000000000, 1000000000))
    before = os.stat(p("t"))
    os.truncate(p("t"), 5)
    after = os.stat(p("t"))
    return (after.st_mtime > before.st_mtime, after.st_ctime >= before.st_ctime)


@step
def ftruncate_open_file():
    fd = os.open(p("t"), os.O_RDWR)
    os.ftruncate(fd, 4096)
    size = os.fstat(fd).st_size
    os.close(fd)
    return size


@step
def utimes_set():
    # Whole seconds: v9fs sends TSETATTR times without their nanoseconds.
    os.utime(p("f1"), ns=(1234567890000000000, 1300000000000000000))
    st = os.stat(p("f1"))
    return (st.st_atime_ns, st.st_mtime_ns)


@step
def chmod_file():
    os.chmod(p("f1"), 0o640)
    return oct(stat.S_IMODE(os.stat(p("f1")).st_mode))


@step
def chmod_setgid_dir():
    os.mkdir(p("sg"))
    os.chmod(p("sg"), 0o2775)
    return oct(stat.S_IMODE(os.stat(p("sg")).st_mode))


@step
def chown_file():
    os.chown(p("f1"), USER, USER)
    st = os.stat(p("f1"))
    return (st.st_uid, st.st_gid)


@step
def chown_back():
    os.chown(p("f1"), 0, 0)
    st = os.stat(p("f1"))
    return (st.st_uid, st.st_gid)


@step
def owner_of_new_file():
    write_file(p("owned"), b"")
    st = os.stat(p("owned"))
    return (st.st_uid, st.st_gid)


@step
def mmap_read():
    with open(p("f1"), "rb") as f:
        m = mmap.mmap(f.fileno(), 0, prot=mmap.PROT_READ)
        b = m[:4]
        m.close()
    return list(b)


# ---- directories ----
@step
def mkdir_one():
    os.mkdir(p("d"), 0o755)


@step
def mkdir_nested():
    os.mkdir(p("d", "e"), 0o755)
    os.mkdir(p("d", "e", "g"), 0o755)


@step
def create_in_new_dir():
    write_file(p("d", "f"), b"in d")
    return read_file(p("d", "f")).decode()


@step
def mkdir_exists():
    os.mkdir(p("d"))


@step
def dir_nlink():
    os.mkdir(p("d", "h"))
    return (os.stat(p("d")).st_nlink, os.stat(p("d", "e")).st_nlink,
            os.stat(p("d", "e", "g")).st_nlink)


@step
def dir_nlink_after_rmdir():
    os.rmdir(p("d", "h"))
    return os.stat(p("d")).st_nlink


@step
def rmdir_not_empty():
    os.rmdir(p("d"))


@step
def rmdir_empty():
    os.mkdir(p("empty"))
    os.rmdir(p("empty"))
    return os.path.exists(p("empty"))


@step
def rmdir_file():
    os.rmdir(p("f1"))


@step
def unlink_dir():
    os.unlink(p("d"))


@step
def readdir_names():
    return ",".join(sorted(os.listdir(p("d"))))


@step
def mkdir_under_file():
    os.mkdir(p("f1", "x"))


@step
def create_under_file():
    os.open(p("f1", "x"), os.O_WRONLY | os.O_CREAT, 0o644)


@step
def stat_through_file():
    os.stat(p("f1", "x"))


@step
def open_dir_rdwr():
    os.close(os.open(p("d"), os.O_RDWR))


@step
def open_dir_wronly():
    os.close(os.open(p("d"), os.O_WRONLY))


@step
def open_dir_rdonly():
    os.close(os.open(p("d"), os.O_RDONLY | os.O_DIRECTORY))


@step
def open_file_as_dir():
    os.open(p("f1"), os.O_RDONLY | os.O_DIRECTORY)


@step
def name_255():
    name = "n" * 255
    write_file(p(name), b"long")
    ok = name in os.listdir(ROOT)
    os.unlink(p(name))
    return ok


@step
def name_256():
    write_file(p("n" * 256), b"too long")


@step
def mkdir_name_256():
    os.mkdir(p("m" * 256))


@step
def statfs_namelen():
    st = os.statvfs(ROOT)
    return (st.f_namemax, st.f_bsize > 0, st.f_blocks > 0)


@step
def many_names():
    os.mkdir(p("many"))
    for i in range(5000):
        os.close(os.open(p("many", "name-%05d" % i), os.O_WRONLY | os.O_CREAT, 0o644))
    names = os.listdir(p("many"))
    ok = sorted(names) == ["name-%05d" % i for i in range(5000)]
    for n in names:
        os.unlink(p("many", n))
    os.rmdir(p("many"))
    return (len(names), ok)


# ---- rename ----
@step
def rename_file():
    write_file(p("r1"), b"r1")
    os.rename(p("r1"), p("r2"))
    return (os.path.exists(p("r1")), read_file(p("r2")).decode())


@step
def rename_over_file():
    write_file(p("r3"), b"r3")
    os.rename(p("r2"), p("r3"))
    return read_file(p("r3")).decode()


@step
def rename_into_other_dir():
    os.rename(p("r3"), p("d", "e", "r3"))
    return read_file(p("d", "e", "r3")).decode()


@step
def rename_dir():
    os.mkdir(p("rd"))
    write_file(p("rd", "x"), b"x")
    os.rename(p("rd"), p("d", "rd"))
    return (read_file(p("d", "rd", "x")).decode(), os.stat(p("d")).st_nlink)


@step
def rename_dir_into_own_subtree():
    os.rename(p("d"), p("d", "e", "sub"))


@step
def rename_dir_over_nonempty_dir():
    os.rename(p("d", "rd"), p("d", "e"))


@step
def rename_dir_over_empty_dir():
    os.mkdir(p("emptyto"))
    os.rename(p("d", "rd"), p("emptyto"))
    return os.listdir(p("emptyto"))


@step
def rename_file_over_dir():
    os.rename(p("f1"), p("emptyto"))


@step
def rename_dir_over_file():
    os.rename(p("emptyto"), p("f1"))


@step
def rename_to_itself():
    os.rename(p("f1"), p("f1"))


@step
def rename_missing():
    os.rename(p("missing"), p("other"))


# ---- links ----
@step
def hard_link():
    os.link(p("f1"), p("f1link"))
    return (os.stat(p("f1")).st_nlink, read_file(p("f1link"))[:3] == read_file(p("f1"))[:3])


@step
def hard_link_unlink_one():
    os.unlink(p("f1link"))
    return os.stat(p("f1")).st_nlink


@step
def hard_link_to_dir():
    os.link(p("d"), p("dlink"))


@step
def link_exists():
    os.link(p("f1"), p("t"))


@step
def symlink_readlink():
    os.symlink("d/e/r3", p("sl"))
    return (os.readlink(p("sl")), read_file(p("sl")).decode(), stat.S_ISLNK(os.lstat(p("sl")).st_mode))


@step
def symlink_dangling():
    os.symlink("nowhere", p("dangling"))
    return os.path.exists(p("dangling"))


@step
def readlink_of_file():
    os.readlink(p("f1"))


@step
def readlink_of_dir():
    os.readlink(p("d"))


@step
def symlink_exists():
    os.symlink("x", p("f1"))


# ---- special files ----
@step
def mkfifo():
    os.mkfifo(p("fifo"), 0o644)
    return stat.S_ISFIFO(os.stat(p("fifo")).st_mode)


@step
def mknod_char():
    os.mknod(p("chr"), 0o644 | stat.S_IFCHR, os.makedev(1, 3))
    st = os.stat(p("chr"))
    return (stat.S_ISCHR(st.st_mode), os.major(st.st_rdev), os.minor(st.st_rdev))


@step
def unlink_fifo():
    os.unlink(p("fifo"))
    os.unlink(p("chr"))


# ---- extended attributes ----
@step
def xattr_set_get():
    os.setxattr(p("f1"), "user.colour", b"blue")
    return os.getxattr(p("f1"), "user.colour").decode()


@step
def xattr_replace():
    os.setxattr(p("f1"), "user.colour", b"green", os.XATTR_REPLACE)
    return os.getxattr(p("f1"), "user.colour").decode()


@step
def xattr_create_exists():
    os.setxattr(p("f1"), "user.colour", b"red", os.XATTR_CREATE)


@step
def xattr_list():
    os.setxattr(p("f1"), "user.shape", b"round")
    return ",".join(sorted(n for n in os.listxattr(p("f1")) if n.startswith("user.")))


@step
def xattr_remove():
    os.removexattr(p("f1"), "user.colour")
    return ",".join(sorted(n for n in os.listxattr(p("f1")) if n.startswith("user.")))


@step
def xattr_get_missing():
    os.getxattr(p("f1"), "user.colour")


@step
def xattr_remove_missing():
    os.removexattr(p("f1"), "user.nothing")


@step
def xattr_large_value():
    v = bytes(range(256)) * 4
    os.setxattr(p("f1"), "user.big", v)
    return os.getxattr(p("f1"), "user.big") == v


@step
def xattr_on_dir():
    os.setxattr(p("d"), "user.d", b"dir")
    return os.getxattr(p("d"), "user.d").decode()


# ---- open-unlinked files ----
@step
def open_unlinked():
    fd = os.open(p("ul"), os.O_RDWR | os.O_CREAT, 0o644)
    os.write(fd, b"before")
    os.unlink(p("ul"))
    os.write(fd, b"-after")
    os.lseek(fd, 0, os.SEEK_SET)
    data = os.read(fd, 100).decode()
    nlink = os.fstat(fd).st_nlink
    os.close(fd)
    return (data, nlink, os.path.exists(p("ul")))


@step
def open_renamed_over():
    write_file(p("ro"), b"old")
    fd = os.open(p("ro"), os.O_RDONLY)
    write_file(p("ro.new"), b"new")
    os.rename(p("ro.new"), p("ro"))
    data = os.read(fd, 10).decode()
    os.close(fd)
    return (data, read_file(p("ro")).decode())


# ---- locks ----
@step
def fcntl_setlk_getlk():
    fd = os.open(p("lk"), os.O_RDWR | os.O_CREAT, 0o644)
    fcntl.lockf(fd, fcntl.LOCK_EX, 10, 0)
    r, w = os.pipe()
    pid = os.fork()
    if pid == 0:
        os.close(r)
        fd2 = os.open(p("lk"), os.O_RDWR)
        try:
            fcntl.lockf(fd2, fcntl.LOCK_EX | fcntl.LOCK_NB, 10, 0)
            msg = "granted"
        except OSError as e:
            msg = errno.errorcode[e.errno]
        try:
            fcntl.lockf(fd2, fcntl.LOCK_EX | fcntl.LOCK_NB, 10, 20)
            msg += ",other-range-granted"
        except OSError as e:
            msg += "," + errno.errorcode[e.errno]
        os.write(w, msg.encode())
        os._exit(0)
    os.close(w)
    msg = os.read(r, 100).decode()
    os.close(r)
    os.waitpid(pid, 0)
    fcntl.lockf(fd, fcntl.LOCK_UN, 10, 0)
    os.close(fd)
    return msg


@step
def fcntl_getlk_reports_holder():
    import struct
    fd = os.open(p("lk"), os.O_RDWR)
    fcntl.lockf(fd, fcntl.LOCK_EX, 100, 0)
    r, w = os.pipe()
    pid = os.fork()
    if pid == 0:
        os.close(r)
        fd2 = os.open(p("lk"), os.O_RDWR)
        # struct flock: short type, short whence, off_t start, off_t len, pid_t pid
        req = struct.pack("hhqqi4x", fcntl.F_WRLCK, 0, 0, 50, 0)
        out = fcntl.fcntl(fd2, fcntl.F_GETLK, req)
        ltype, _, start, length, lpid = struct.unpack("hhqqi4x", out)
        os.write(w, ("%s,%d,%d" % ("WRLCK" if ltype == fcntl.F_WRLCK else ltype, start,
                                   length)).encode())
        os._exit(0)
    os.close(w)
    msg = os.read(r, 100).decode()
    os.close(r)
    os.waitpid(pid, 0)
    os.close(fd)  # closing drops the lock
    return msg


@step
def flock_exclusive():
    fd = os.open(p("lk"), os.O_RDWR)
    fcntl.flock(fd, fcntl.LOCK_EX)
    fd2 = os.open(p("lk"), os.O_RDWR)
    try:
        fcntl.flock(fd2, fcntl.LOCK_EX | fcntl.LOCK_NB)
        out = "granted"
    except OSError as e:
        out = errno.errorcode[e.errno]
    fcntl.flock(fd, fcntl.LOCK_UN)
    fcntl.flock(fd2, fcntl.LOCK_EX | fcntl.LOCK_NB)
    fcntl.flock(fd2, fcntl.LOCK_UN)
    os.close(fd)
    os.close(fd2)
    return out


# ---- permissions as a non-root user ----
@step
def user_create_in_root_dir():
    os.chmod(ROOT, 0o755)
    return as_user(lambda: os.close(os.open(p("u1"), os.O_WRONLY | os.O_CREAT, 0o644)))


@step
def user_read_private_file():
    write_file(p("private"), b"secret", 0o600)
    os.chmod(p("private"), 0o600)
    return as_user(lambda: read_file(p("private")))


@step
def user_own_dir():
    os.mkdir(p("ud"))
    os.chown(p("ud"), USER, USER)

    def work():
        write_file(p("ud", "mine"), b"mine")
        os.mkdir(p("ud", "sub"))
        return read_file(p("ud", "mine")).decode()
    return as_user(work)


@step
def user_chmod_not_owner():
    return as_user(lambda: os.chmod(p("private"), 0o666))


# ---- cleanup of the whole tree ----
@step
def remove_tree():
    for dirpath, dirnames, filenames in os.walk(ROOT, topdown=False):
        for n in filenames:
            os.unlink(os.path.join(dirpath, n))
        for n in dirnames:
            full = os.path.join(dirpath, n)
            if os.path.islink(full):
                os.unlink(full)
            else:
                os.rmdir(full)
    return os.listdir(ROOT)


def main():
    only = set(sys.argv[2:])
    for fn in STEPS:
        name = fn.__name__
        if only and name not in only:
            continue
        try:
            out = fn()
            res = "ok" if out is None else "ok:" + repr(out).replace(" ", "")
        except OSError as e:
            res = errno.errorcode.get(e.errno, str(e.errno))
        except Exception as e:  # noqa: BLE001 - reported as the step's outcome
            res = "fail:" + type(e).__name__
        print("STEP %s %s" % (name, res), flush=True)


if __name__ == "__main__":
    main()
