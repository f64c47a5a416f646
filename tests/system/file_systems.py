"""File systems a release may be made on, each mounted for a block: a
tmpfs of a given size, a USB stick's image (exFAT, FAT), and a Windows
network share (Samba, reached through smbnetfs: this machine's kernel has
no CIFS client). Root only: each mounts."""

import contextlib
import pathlib
import shutil
import time

import signing_lab


@contextlib.contextmanager
def tmpfs(folder, size):
    """A tmpfs of |size| mounted at |folder| for the block."""
    folder.mkdir(parents=True, exist_ok=True)
    signing_lab.must(signing_lab.run(["mount", "-t", "tmpfs", "-o", "size=%s" % size, "tmpfs", folder]), "mount")
    try:
        yield folder
    finally:
        signing_lab.run(["umount", "-l", folder])


@contextlib.contextmanager
def stick(folder, kind):
    """An image of a USB stick's file system, |kind| "exfat" (a loop device
    and exfat-fuse) or "vfat" (fusefat), mounted at |folder| for the block."""
    folder.mkdir(parents=True, exist_ok=True)
    image = folder.parent / (folder.name + ".img")
    signing_lab.must(signing_lab.run(["truncate", "-s", "64M", image]), "make a stick's image")
    signing_lab.must(signing_lab.run(["mkfs.%s" % kind, image]), "format a stick's image as %s" % kind)
    device = None
    if kind == "exfat":
        device = signing_lab.must(signing_lab.run(["losetup", "-f", "--show", image]), "attach a loop device")
        device = device.stdout.strip()
        signing_lab.must(signing_lab.run(["mount.exfat-fuse", device, folder]), "mount the exFAT stick")
    else:
        signing_lab.must(signing_lab.run(["fusefat", "-o", "rw+", image, folder]), "mount the FAT stick")
    try:
        yield folder
    finally:
        signing_lab.run(["umount", "-l", folder])
        if device:
            signing_lab.run(["losetup", "-d", device])


# A share of a folder, served by smbd to the guest as root.
SMB_CONF = """[global]
  server role = standalone server
  interfaces = 127.0.0.1
  bind interfaces only = yes
  map to guest = Bad User
  guest account = root
  lock directory = {state}
  state directory = {state}
  cache directory = {state}
  private dir = {state}
  pid directory = {state}
  ncalrpc dir = {state}
  log file = {state}/log.%m
  disable spoolss = yes
  load printers = no
[share]
  path = {shared}
  read only = no
  guest ok = yes
  force user = root
"""


@contextlib.contextmanager
def samba_share(folder):
    """The folder |folder|/shared served by smbd on 127.0.0.1, and mounted
    through smbnetfs, as Windows' own share would be: yields the share's
    path in the mount. Both run in a network namespace of their own, where
    port 445 is theirs whatever this machine runs; the mount is this
    machine's."""
    folder = pathlib.Path(folder)
    shared, state, mounted, home = (folder / name for name in ("shared", "state", "mount", "home"))
    for made in (shared, state, mounted, home / ".smb"):
        made.mkdir(parents=True, exist_ok=True)
    (folder / "smb.conf").write_text(SMB_CONF.format(state=state, shared=shared))
    (home / ".smb" / "smb.conf").write_text("[global]\n  client min protocol = SMB2\n")
    (home / ".smb" / "smbnetfs.conf").write_text('auth "guest" ""\n')
    (home / ".smb" / "smbnetfs.conf").chmod(0o600)
    signing_lab.must(signing_lab.run(["unshare", "--net", "sh", "-c", 'ip link set lo up && smbd -s "$0" -D && '
                                      'HOME="$1" smbnetfs "$2" -o allow_other', folder / "smb.conf", home, mounted]),
                     "serve a Samba share")
    share = mounted / "127.0.0.1" / "share"
    try:
        # Listed is not yet written to: under load smbnetfs lists the share
        # some seconds before its first write stops failing with EIO. Ready
        # is a folder made and removed there.
        deadline, refused = time.monotonic() + 60, "not listed"
        while refused and time.monotonic() < deadline:
            try:
                (share / ".ready").mkdir()
                (share / ".ready").rmdir()
                refused = None
            except OSError as error:
                refused = error
                time.sleep(0.2)
        if refused:
            raise SystemExit("cannot write to the Samba share at %s: %s" % (share, refused))
        yield share
    finally:
        signing_lab.run(["fusermount", "-u", "-z", mounted])
        # smbd and what it started name their configuration; smbnetfs, its
        # mount.
        for started in (str(folder / "smb.conf"), "smbnetfs %s" % mounted):
            signing_lab.run(["pkill", "-f", started])
        shutil.rmtree(state, ignore_errors=True)
