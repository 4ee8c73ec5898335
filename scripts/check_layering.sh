#!/bin/bash
# Holds the product's includes to one direction: a folder may include the
# headers of its own folder and of the folders below it, never of a folder
# above. Product code includes headers by their bare name (the libraries put
# the right folders on the include path), so header names are unique across
# the product.
#
#   scripts/check_layering.sh [SOURCE_DIR]
#
# Prints every offending include as "file:line: message" and exits 1 when
# there is one; exits 0 and prints the edges between folders otherwise.
set -euo pipefail

root=${1:-$(cd "$(dirname "$0")/.." && pwd)}

# Bottom to top; the same order as the libraries in CMakeLists.txt. The two
# deliverables outside the update program stand on the folders they name.
layers=(corelib sysinfo storage servicecfg runtime checks bootimg hooks driver)
declare -A rank
for i in "${!layers[@]}"; do rank[${layers[$i]}]=$i; done
# baycache stands on the core library and the enclosure library's interface;
# the release tools on the core library and the boot image code.
rank[platform]=0
rank[baycache]=100
rank[tools]=100
declare -A allowed_top=([baycache]="corelib platform" [tools]="corelib bootimg checks runtime servicecfg storage sysinfo tools")

folders=("${layers[@]}" platform baycache tools)

# Header name -> owning folder.
declare -A owner
fail=0
report() {
	echo "$1" >&2
	fail=1
}
for d in "${folders[@]}"; do
	[ -d "$root/$d" ] || continue
	while IFS= read -r -d '' h; do
		name=${h##*/}
		if [ -n "${owner[$name]:-}" ] && [ "${owner[$name]}" != "$d" ]; then
			report "$h: header name also used in ${owner[$name]}/"
		fi
		owner[$name]=$d
	done < <(find "$root/$d" \( -name '*.h' -o -name '*.hpp' \) -print0)
done

declare -A edges
for d in "${folders[@]}"; do
	[ -d "$root/$d" ] || continue
	while IFS= read -r -d '' f; do
		while IFS=: read -r line inc; do
			inc=${inc#*\"}
			inc=${inc%%\"*}
			rel=${f#"$root"/}
			if [[ $inc == */* ]]; then
				report "$rel:$line: include \"$inc\" by its bare name"
				continue
			fi
			g=${owner[$inc]:-}
			# Headers of the system or of packages.
			[ -n "$g" ] || continue
			[ "$g" = "$d" ] && continue
			if [ -n "${allowed_top[$d]:-}" ]; then
				if [[ " ${allowed_top[$d]} " != *" $g "* ]]; then
					report "$rel:$line: $d/ may not include \"$inc\" of $g/"
					continue
				fi
			elif ((rank[$g] > rank[$d])); then
				report "$rel:$line: $d/ includes \"$inc\" of $g/, a folder above it"
				continue
			fi
			edges["$d -> $g"]=1
		done < <(grep -n '^[[:space:]]*#[[:space:]]*include[[:space:]]*"' "$f" || true)
	done < <(find "$root/$d" \( -name '*.c' -o -name '*.cpp' -o -name '*.h' -o -name '*.hpp' \) -print0)
done

if ((fail)); then
	echo "layering: the includes above break the order ${layers[*]}" >&2
	exit 1
fi
printf '%s\n' "${!edges[@]}" | sort
echo "layering: every include follows ${layers[*]}"
