#!/usr/bin/env python3
"""Writes a sample snapshot of problem reports in the importer's CSV dialect.

    scripts/make-sample-snapshot.py [--rows N] [OUTPUT]

The output is the same for the same arguments (fixed seed). It has a header line of ten
columns and N data rows (300 by default) with CR LF line ends. Fields that hold a comma, a
double quote or a line break are quoted, with inner quotes doubled; titles and descriptions
carry apostrophes, commas, quotes and multi-line text, as real exports do.
"""

import argparse
import random
import sys

COLUMNS = [
    "PR_Number", "Title", "Status", "Priority", "Component",
    "Reporter", "Assignee", "Opened", "Updated", "Description",
]
STATUSES = ["Open", "In progress", "Fixed", "Verified", "Closed", "Won't fix"]
PRIORITIES = ["P1", "P2", "P3", "P4"]
COMPONENTS = ["Importer", "Launcher", "Front-end", "Reports, printing", "Database", "Setup"]
PEOPLE = ["Ann O'Neill", "Brian D'Arcy", "Chloe Martin", "Dmitri Volkov",
          "Eve Lindqvist", "Farid Haddad", "Grace O'Hara", "Hugo Brandt"]
SUBJECTS = ["the report viewer", "the nightly import", "the search form", "the print preview",
            "the login dialog", "the export to CSV", "the test-case editor", "the PR list"]
PROBLEMS = ["crashes when {s} is opened twice",
            "shows \"#Error\" in {s}",
            "doesn't refresh {s} after saving",
            "loses the filter of {s}, then the sort order",
            "can't save {s}: \"record is locked\"",
            "is slow in {s} (over 30 s)"]
STEPS = ["Open {s}.", "Press F5, then Enter.", "Type O'Brien, Smith in the name field.",
         "Choose \"All records\".", "Close it and open it again."]


def quote(field):
    """One field in the importer's dialect."""
    if any(ch in field for ch in ',"\r\n') or field.startswith(" "):
        return '"' + field.replace('"', '""') + '"'
    return field


def stamp(rng, year):
    return "%04d-%02d-%02d %02d:%02d" % (year, rng.randint(1, 12), rng.randint(1, 28),
                                         rng.randint(7, 19), rng.randint(0, 59))


def make_row(rng, number):
    subject = rng.choice(SUBJECTS)
    title = rng.choice(PROBLEMS).format(s=subject)
    title = title[0].upper() + title[1:]
    steps = rng.sample(STEPS, k=rng.randint(1, 3))
    lines = ["%d. %s" % (i + 1, step.format(s=subject)) for i, step in enumerate(steps)]
    description = "Steps:\r\n" + "\r\n".join(lines)
    if rng.random() < 0.3:
        description += "\r\nExpected: no error, it's fine in 1.2."
    opened = stamp(rng, rng.choice([2024, 2025]))
    return [
        "PR-%05d" % number,
        title,
        rng.choice(STATUSES),
        rng.choice(PRIORITIES),
        rng.choice(COMPONENTS),
        rng.choice(PEOPLE),
        rng.choice(PEOPLE + [""]),
        opened,
        stamp(rng, 2026),
        description,
    ]


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--rows", type=int, default=300, help="number of data rows")
    parser.add_argument("output", nargs="?", help="output file (default: standard output)")
    args = parser.parse_args()
    if args.rows < 0:
        parser.error("--rows must not be negative")

    rng = random.Random(20260101)
    lines = [",".join(COLUMNS)]
    for number in range(1, args.rows + 1):
        lines.append(",".join(quote(f) for f in make_row(rng, 1000 + number)))
    data = ("\r\n".join(lines) + "\r\n").encode("ascii")

    if args.output:
        with open(args.output, "wb") as out:
            out.write(data)
    else:
        sys.stdout.buffer.write(data)


if __name__ == "__main__":
    main()
