"""What the command-line programs of the package share: the GNU conventions
for a bad command line, --version, and answers that cannot be written."""

import argparse
import os
import sys

from ._version import __version__

VERSION_TEXT = """\
{program} (Neural Network) {version}
Copyright (C) 2026 the Neural Network simulator developers.
License MIT: <https://opensource.org/licenses/MIT>.
This is free software: you are free to change and redistribute it.
There is NO WARRANTY, to the extent permitted by law."""


def version_text(program):
    return VERSION_TEXT.format(program=program, version=__version__)


class HelpFormatter(argparse.RawDescriptionHelpFormatter):
    """The usage line begins with "Usage:", as GNU programs write it; help2man
    makes it the manual's SYNOPSIS."""

    def add_usage(self, usage, actions, groups, prefix=None):
        super().add_usage(usage, actions, groups, "Usage: " if prefix is None else prefix)


class Parser(argparse.ArgumentParser):
    """A bad command line is one line naming the fault, then a pointer to
    --help, and exit status 2."""

    def error(self, message):
        self.exit(2, f"{self.prog}: {message}\nTry '{self.prog} --help' for more information.\n")

    def refuse_leftovers(self, leftovers):
        """What parse_known_args left: an unknown option, else a surplus argument."""
        for word in leftovers:
            if word.startswith("--"):
                self.error(f"unrecognized option '{word}'")
            if word.startswith("-") and word != "-":
                self.error(f"invalid option -- '{word[1]}'")
        if leftovers:
            self.error(f"unexpected argument '{leftovers[0]}'")


def parse(parser, argv, known_only=False):
    """Parses the command line. Returns (arguments, leftovers), or the exit
    status when --help or --version has answered: 0, or 1 when their text
    could not be written (a full disk, a closed pipe), which is reported."""
    try:
        if known_only:
            return parser.parse_known_args(argv)
        return parser.parse_args(argv), []
    except SystemExit as stop:
        if stop.code not in (0, None):
            raise
        try:
            sys.stdout.flush()
        except OSError as error:
            return _cannot_answer(parser.prog, error)
        return 0
    except OSError as error:        # a text larger than the stream's buffer
        return _cannot_answer(parser.prog, error)


def _cannot_answer(program, error):
    # Python flushes standard output once more on exit; what is left goes to
    # /dev/null so that the failure is reported once, here.
    try:
        os.dup2(os.open(os.devnull, os.O_WRONLY), sys.stdout.fileno())
    except (OSError, ValueError):
        pass
    print(f"{program}: cannot write to standard output: {error.strerror or error}", file=sys.stderr)
    return 1
