"""The demo user and a small folder tree for first runs."""

import os
import random

from . import pngimage

DEMO_USER = "demo"
DEMO_PASSWORD = "demo"

TEXTS = {
    "Welcome.txt": "Welcome to the Tallowmere development server.\n"
                   "Everything in this folder lives in the server's data directory.\n",
    "Documents/Readme.md": "# Documents\n\nA few files to synchronise.\n",
    "Documents/Notes/todo.txt": "- try a download\n- change a file\n- watch it come back\n",
    "Documents/Notes/ideas.txt": "Names with blanks, umlauts (ä ö ü) and symbols (#%&) are fine.\n",
    "Projects/Plan 2024.txt": "Phase 1: listing\nPhase 2: transfers\nPhase 3: conflicts\n",
}


def _gradient(x, y):
    return (x * 4 % 256, y * 4 % 256, 160)


def create_tree(root):
    """Writes the demo files below root unless it already holds something."""
    if os.path.isdir(root) and os.listdir(root):
        return False
    for rel, text in TEXTS.items():
        path = os.path.join(root, *rel.split("/"))
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "w", encoding="utf-8") as f:
            f.write(text)
    os.makedirs(os.path.join(root, "Photos"), exist_ok=True)
    with open(os.path.join(root, "Photos", "gradient.png"), "wb") as f:
        f.write(pngimage.png(64, 64, _gradient))
    rnd = random.Random(7)
    with open(os.path.join(root, "Projects", "data.bin"), "wb") as f:
        f.write(bytes(rnd.getrandbits(8) for _ in range(65536)))
    os.makedirs(os.path.join(root, "Empty folder"), exist_ok=True)
    return True
