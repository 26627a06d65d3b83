"""The sync root's volume unmounted under the running program, on one of two devices."""

import ctypes
import ctypes.util
import json
import os
import shutil
import subprocess
import tempfile
import time

from lib.checks import check, wait_for
from lib.desktop import clear_token, store_token
from lib.paths import ARTIFACTS, PROGRAM, WEBDAV_SERVER
from lib.program import isolated_env, stop
from lib.trees import tree_of


def libc_mount(source, target, fstype, flags, data):
    libc = ctypes.CDLL(ctypes.util.find_library("c"), use_errno=True)
    rc = libc.mount(source.encode() if source else None, target.encode(),
                    fstype.encode() if fstype else None, ctypes.c_ulong(flags),
                    data.encode() if data else None)
    if rc != 0:
        raise OSError(ctypes.get_errno(), os.strerror(ctypes.get_errno()))


def libc_umount(target, flags=0):
    libc = ctypes.CDLL(ctypes.util.find_library("c"), use_errno=True)
    if libc.umount2(target.encode(), flags) != 0:
        raise OSError(ctypes.get_errno(), os.strerror(ctypes.get_errno()))


def unmounted_root_scenario():
    """The sync root is a mount point; its volume goes away under the running
    program. Nothing may be deleted on the drive, nor on a second device that
    synchronises the same zone; once the volume is back, all is as before."""
    volume_scenario("")


def unmounted_subfolder_scenario():
    """A folder below the sync root is a mount point; its volume goes away
    under the running program. That folder is held, nothing is deleted on the
    drive nor on a second device, the rest of the zone goes on syncing, and
    once the volume is back, all is as before."""
    volume_scenario("docs")


def volume_scenario(below):
    """The volume mounted at the sync root, or at the folder `below` it."""
    tmp = tempfile.mkdtemp(prefix="vantorel-e2e-mount-")
    os.chmod(tmp, 0o755)  # the server runs under a user of its own
    served = os.path.join(tmp, "served")
    zone = os.path.join(served, "Mon Drive")
    os.makedirs(os.path.join(zone, "docs"))
    files = {f"f{i:02}.txt": f"fichier {i}\n".encode() for i in range(12)}
    files.update({f"docs/d{i}.txt": f"document {i}\n".encode() for i in range(3)})
    for rel, content in files.items():
        with open(os.path.join(zone, rel), "wb") as f:
            f.write(content)
    volume = os.path.join(tmp, "volume")
    root_a = os.path.join(tmp, "Drive A")
    root_b = os.path.join(tmp, "Drive B")
    for folder in (volume, root_a, root_b):
        os.makedirs(folder)
    mount_point = os.path.join(root_a, below) if below else root_a
    os.makedirs(mount_point, exist_ok=True)
    programs = []
    pidfile = None
    mounted = []
    try:
        try:
            libc_mount("tmpfs", volume, "tmpfs", 0, "size=16m")
            mounted.append(volume)
            os.makedirs(os.path.join(volume, "data"))
            libc_mount(os.path.join(volume, "data"), mount_point, None, 4096, None)  # MS_BIND
            mounted.append(mount_point)
        except OSError as error:
            print(f"[ignoré] volume démonté sous le programme : montage impossible ici ({error})",
                  flush=True)
            return
        started = subprocess.run(
            [WEBDAV_SERVER,
             "start", "apache", served, "alice", "jeton-e2e"],
            capture_output=True, text=True, timeout=60,
            env=dict(os.environ, WEBDAV_SERVER_OWNER=str(os.getpid())))
        if not check("serveur WebDAV démarré", started.returncode == 0, started.stderr):
            return
        url, pidfile = started.stdout.split()[:2]
        stored = store_token("alice", "jeton-e2e", "Vantorel Drive", timeout=30)
        if not check("jeton rangé dans le trousseau", stored.returncode == 0, stored.stderr):
            return

        def launch(name, root):
            home = os.path.join(tmp, name)
            env = isolated_env(home)
            config = os.path.join(env["XDG_CONFIG_HOME"], "com.vantorel.drive")
            os.makedirs(config)
            with open(os.path.join(config, "settings.json"), "w") as f:
                json.dump({"webdavUrl": url, "appUrl": "https://app.vantorel.example",
                           "username": "alice", "org": None, "syncRoot": root,
                           "syncZone": "/Mon Drive", "deviceName": name, "forcedWritable": [],
                           "forcedReadonly": [], "notifications": False}, f, indent=2)
            # Two devices are two desktops; on this one test bus the second
            # copy would hand over to the first, which the automation switch
            # (no claim on the bus) keeps from happening.
            env["VANTOREL_AUTOMATION"] = "1"
            log = open(os.path.join(tmp, f"{name}.log"), "w")
            program = subprocess.Popen([PROGRAM], env=env, stdout=log, stderr=subprocess.STDOUT)
            programs.append((program, log, name))
            return os.path.join(tmp, f"{name}.log")

        log_a = launch("poste-a", root_a)
        log_b = launch("poste-b", root_b)
        if not check("deux postes reçoivent la zone",
                     wait_for(lambda: tree_of(root_a) == files and tree_of(root_b) == files, 60),
                     f"A {len(tree_of(root_a))}, B {len(tree_of(root_b))} fichiers"):
            return

        libc_umount(mount_point)
        mounted.remove(mount_point)
        if below:
            expected = (f"Dossier local sur un autre volume : {mount_point}. Rien n'y est "
                        "supprimé ; ce dossier est en pause tant que son volume n'est pas de "
                        "retour.")
        else:
            expected = ("passe de synchronisation en échec : Dossier local vide : "
                        f"{root_a}. Rien n'est supprimé sur le drive")

        def read(path):
            with open(path, encoding="utf-8", errors="replace") as f:
                return f.read()

        check("volume démonté : la passe le laisse de côté et dit pourquoi" if below
              else "volume démonté : la passe s'arrête et dit pourquoi",
              wait_for(lambda: expected in read(log_a), 90), read(log_a)[-2000:])
        if below:
            # The rest of the zone goes on: a file written beside the held
            # folder reaches the drive and the second device.
            with open(os.path.join(root_a, "à côté.txt"), "wb") as f:
                f.write(b"pendant l'absence du volume\n")
            beside = dict(files)
            beside["à côté.txt"] = b"pendant l'absence du volume\n"
            check("volume démonté : le reste de la zone se synchronise",
                  wait_for(lambda: tree_of(zone) == beside and tree_of(root_b) == beside, 90),
                  f"serveur {sorted(tree_of(zone))}")
            files = beside
        else:
            # Let a pass of the second device run after the first one stopped.
            time.sleep(5)
        check("volume démonté : rien n'est supprimé sur le drive", tree_of(zone) == files,
              f"{len(tree_of(zone))} fichiers sur le serveur")
        check("volume démonté : le second poste garde tout", tree_of(root_b) == files,
              f"{len(tree_of(root_b))} fichiers sur le second poste")
        # Request lines only: a zone's Allow line names the method too.
        check("volume démonté : aucune requête DELETE",
              "] DELETE " not in read(log_a) and "] DELETE " not in read(log_b))

        libc_mount(os.path.join(volume, "data"), mount_point, None, 4096, None)
        mounted.append(mount_point)
        with open(os.path.join(zone, "après.txt"), "wb") as f:
            f.write(b"le volume est revenu\n")
        subprocess.run(["chown", "-R", "nobody", served], check=False)
        files["après.txt"] = b"le volume est revenu\n"
        check("volume revenu : la synchronisation reprend, rien n'est perdu",
              wait_for(lambda: tree_of(root_a) == files and tree_of(root_b) == files
                       and tree_of(zone) == files, 90),
              f"A {sorted(tree_of(root_a))}, serveur {sorted(tree_of(zone))}")
    finally:
        for program, log, name in programs:
            stop(program)
            log.close()
            shutil.copy(os.path.join(tmp, f"{name}.log"),
                        os.path.join(ARTIFACTS, f"e2e-volume-{name}.log"))
        if pidfile:
            subprocess.run([WEBDAV_SERVER, "stop", pidfile],
                           check=False, timeout=30)
        clear_token("alice")
        for target in reversed(mounted):
            try:
                libc_umount(target, 2)  # MNT_DETACH
            except OSError:
                pass
        shutil.rmtree(tmp, ignore_errors=True)
