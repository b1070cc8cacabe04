# Summarises the "value" column of its container's "measurements.csv" into
# "summary.csv", and raises a flag on the table: a warning when a value is
# negative, a note otherwise. A container without the table is left alone.
import csv
import json
import os
import sys
import uuid


def project_folder(script):
    """The folder above the script that holds the project's ".zarp" folder."""
    folder = os.path.dirname(os.path.abspath(script))
    while not os.path.isfile(os.path.join(folder, ".zarp", "project.json")):
        if os.path.dirname(folder) == folder:
            sys.exit("not inside a project: " + script)
        folder = os.path.dirname(folder)
    return folder


project = project_folder(__file__)
with open(os.path.join(project, ".zarp", "project.json")) as f:
    data_root = json.load(f)["data_root"]
# A graph path below the data folder: "/" is the data folder itself.
container = os.path.join(project, data_root, os.environ["ZARP_CONTAINER_ID"].lstrip("/"))

table = os.path.join(container, "measurements.csv")
if not os.path.exists(table):
    sys.exit(0)
with open(table, newline="") as f:
    values = [float(row["value"]) for row in csv.DictReader(f)]
mean = sum(values) / len(values) if values else 0.0
negative = sum(1 for v in values if v < 0)
with open(os.path.join(container, "summary.csv"), "w", newline="") as f:
    csv.writer(f, lineterminator="\n").writerows([["rows", "mean"], [len(values), "%g" % mean]])

flag = {
    "id": str(uuid.uuid4()),
    "severity": "Warning" if negative else "Info",
    "message": "%d rows, mean %g, %d negative" % (len(values), mean, negative),
    "source": {"script": os.environ["ZARP_ANALYSIS_ID"]},
}
# Keep the flags of other analyses: read the file, add, write it whole.
flags_file = os.path.join(container, ".zarp", "flags.json")
flags = {}
if os.path.exists(flags_file):
    with open(flags_file) as f:
        flags = json.load(f)
flags.setdefault("measurements.csv", []).append(flag)
temporary = os.path.join(container, ".zarp", ".~zarptmp.%d" % os.getpid())
with open(temporary, "w") as f:
    json.dump(flags, f, indent=2)
os.replace(temporary, flags_file)
print("summarised %d rows" % len(values))
