"""What a folder holds, to compare a drive, a zone and a local copy."""

import hashlib
import os


def tree_of(root):
    """Relative path of every file below root, to its bytes."""
    files = {}
    for folder, _, names in os.walk(root):
        for name in names:
            path = os.path.join(folder, name)
            with open(path, "rb") as f:
                files[os.path.relpath(path, root)] = f.read()
    return files


def tree_digest(folder):
    """Every file and folder below `folder`, each file with the SHA-256 of its bytes."""
    found = {}
    for parent, dirs, names in os.walk(folder):
        for name in dirs:
            found[os.path.relpath(os.path.join(parent, name), folder)] = "dossier"
        for name in names:
            path = os.path.join(parent, name)
            with open(path, "rb") as f:
                found[os.path.relpath(path, folder)] = hashlib.sha256(f.read()).hexdigest()
    return found
