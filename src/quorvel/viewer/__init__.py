"""The interactive phonon page: bands with hover values and the DOS beside them
(Plotly), the clicked mode animated in a supercell; one self-contained HTML file.

:func:`view` builds it from a model (:mod:`.view`); :mod:`.data` computes what it
shows, :mod:`.page` packs that into the page (``page.html``, ``viewer.js``).
"""

from .view import PhononView, view

__all__ = ["PhononView", "view"]
