"""docs/tutorial.ipynb runs headless from top to bottom, against the module
in the build tree, and shows what its text says."""

import os
from pathlib import Path

import nbclient
import nbformat

NOTEBOOK = Path(__file__).resolve().parents[2] / "docs" / "tutorial.ipynb"


def text_outputs(cell):
    # The progress bar of a sweep goes to stderr; what a cell shows is the rest.
    return "".join(output.get("data", {}).get("text/plain", output.get("text", ""))
                   for output in cell.outputs if output.get("name") != "stderr")


def test_the_tutorial_runs(tmp_path, monkeypatch):
    notebook = nbformat.read(NOTEBOOK, as_version=4)
    # The kernel inherits the environment (the build's module, the Agg
    # backend) but starts in tmp_path: the module's path must not be relative.
    monkeypatch.setenv("PYTHONPATH", os.pathsep.join(
        os.path.abspath(p) for p in os.environ.get("PYTHONPATH", "").split(os.pathsep) if p))
    monkeypatch.setenv("MPLBACKEND", os.environ.get("MPLBACKEND", "Agg"))
    monkeypatch.setenv("PYDEVD_DISABLE_FILE_VALIDATION", "1")
    nbclient.NotebookClient(notebook, timeout=600, kernel_name="python3",
                            resources={"metadata": {"path": str(tmp_path)}}).execute()
    code = [cell for cell in notebook.cells if cell.cell_type == "code"]
    assert not [o for cell in code for o in cell.outputs if o.output_type == "error"]
    outputs = [text_outputs(cell) for cell in code]
    assert "(40, ['ip_PlusNoise', 'ip_Res'])" in outputs
    assert outputs[-1] == "True"
    assert list(tmp_path.iterdir()) == []      # it leaves nothing behind
