"""Command line: python3 -m nnsim plot LOGFILE -o FILE.png|svg|pdf, python3 -m nnsim --version"""

import argparse
import sys

from . import _command_line


def main(argv=None):
    """Runs the command line argv (default sys.argv[1:]); returns the exit status."""
    parser = argparse.ArgumentParser(prog="python3 -m nnsim", description="The neural network model's tools.",
                                     formatter_class=_command_line.HelpFormatter)
    parser.add_argument("--version", action="version", version=_command_line.version_text("nnsim"))
    commands = parser.add_subparsers(dest="command", required=True, metavar="COMMAND")
    draw = commands.add_parser("plot", help="draw a log file: request plane, last output plane, evolution",
                               description="Draws a log file: its request plane, its last output plane, "
                                           "and the outputs over the iterations.")
    draw.add_argument("log", metavar="LOGFILE", help="a log file of the program, nn-batch or nnsim")
    draw.add_argument("-o", "--output", required=True, metavar="FILE",
                      help="the picture to write: PNG, SVG or PDF by its suffix")
    parsed = _command_line.parse(parser, argv)
    if isinstance(parsed, int):
        return parsed
    args, _ = parsed

    from .plot import save_log_figure

    try:
        save_log_figure(args.log, args.output)
    except (OSError, ValueError) as error:
        print(f"python3 -m nnsim plot: {error}", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
