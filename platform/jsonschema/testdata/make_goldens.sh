#!/usr/bin/env bash
# Writes goldens.json: for every schema and instance of cases.json, whether python3-jsonschema
# (Draft 7, the default version of our schemas) accepts it and, if not, every violation it
# reports as {pointer, keyword} (keyword "false" for a false schema). Needs the Debian package python3-jsonschema.
set -euo pipefail
cd "$(dirname "$0")"
../../../scripts/install-missing python3-jsonschema
/usr/bin/python3 - <<'PY'
import json
import jsonschema

def pointer(path):
    return "".join("/" + str(p).replace("~", "~0").replace("/", "~1") for p in path)

cases = json.load(open("cases.json"))
out = []
for case in cases:
    validator = jsonschema.Draft7Validator(case["schema"])
    results = []
    for instance in case["instances"]:
        errors = [{"pointer": pointer(e.absolute_path), "keyword": e.validator or "false"}
                  for e in validator.iter_errors(instance)]
        results.append({"instance": instance, "valid": not errors, "errors": errors})
    out.append({"name": case["name"], "schema": case["schema"], "results": results})
with open("goldens.json", "w") as f:
    json.dump(out, f, indent=1)
    f.write("\n")
PY
echo "goldens.json written"
