# Sphinx configuration of the documentation site. The Python reference is
# generated from the docstrings of the built module nnsim: put the build's
# python directory on PYTHONPATH (build/python), as the ctest cases do.

import os

project = "Neural Network"
author = "the Neural Network simulator developers"
copyright = "2026, " + author
version = release = "2.0"

extensions = ["sphinx.ext.autodoc", "sphinx.ext.doctest"]

html_theme = "sphinx_rtd_theme"
html_title = "Neural Network simulator"
html_show_sourcelink = False
html_static_path = ["_static"]
html_css_files = ["tables.css"]
exclude_patterns = ["_build"]
# Quotes and dashes as written: messages and options quoted in the text
# ("Try 'nn-batch --help'") must keep their two hyphens.
smartquotes = False

autodoc_member_order = "bysource"
autodoc_typehints = "none"

_examples = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "examples")

# Every example runs in a fresh scratch directory (NN_DOCS_SCRATCH, or the
# system's temporary directory) in which examples/ leads to the repository's
# sweep files, so that the examples read as if run from the repository root.
# Pictures go through matplotlib's Agg backend: no display is needed.
doctest_global_setup = f"""
import os as _os, shutil as _shutil, tempfile as _tempfile
import matplotlib as _matplotlib
_matplotlib.use("Agg")
_docs_home = _os.getcwd()
_docs_parent = _os.environ.get("NN_DOCS_SCRATCH")
if _docs_parent:
    _os.makedirs(_docs_parent, exist_ok=True)
_docs_scratch = _tempfile.mkdtemp(prefix="nn-docs-", dir=_docs_parent)
_os.symlink({_examples!r}, _os.path.join(_docs_scratch, "examples"))
_os.chdir(_docs_scratch)
"""
doctest_global_cleanup = r"""
import matplotlib.pyplot as _plt
_plt.close("all")
_os.chdir(_docs_home)
_shutil.rmtree(_docs_scratch)
"""
