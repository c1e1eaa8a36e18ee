"""Reads a Prometheus text exposition on standard input with the
prometheus_client parser and writes it back in one canonical form:

  # FAMILY TYPE "HELP"            for each family
  NAME{LABEL="VALUE",...} NUMBER  for each sample, labels sorted

label values and help texts as JSON strings. A text the parser refuses
ends the script with its error (exit status 1)."""
import json
import sys

from prometheus_client.parser import text_string_to_metric_families


def main():
    text = sys.stdin.read()
    if not text.endswith("\n"):
        sys.exit("the exposition does not end with a line feed")
    for family in text_string_to_metric_families(text):
        print(f"# {family.name} {family.type} {json.dumps(family.documentation)}")
        for sample in family.samples:
            labels = ",".join(f"{k}={json.dumps(v)}" for k, v in sorted(sample.labels.items()))
            print(f"{sample.name}{{{labels}}} {float(sample.value)!r}")


if __name__ == "__main__":
    main()
