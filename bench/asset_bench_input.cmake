# Writes the folder packed for the asset benchmark: a page and a script of
# about 100 KB whose text varies like real bundled code (so that it does not
# compress unrealistically well). Files are rewritten only when they change.
set(dir ${CMAKE_CURRENT_BINARY_DIR}/asset_bench_input)
set(names fetch render update select filter reduce assign concat connect dispatch resolve schedule)
set(seed 12345)
set(js "// generated benchmark module\n")
foreach(i RANGE 1 920)
  math(EXPR seed "(${seed} * 1103515245 + 12345) % 2147483648")
  math(EXPR r1 "${seed} % 12")
  math(EXPR r2 "(${seed} / 12) % 9973")
  math(EXPR r3 "(${seed} / 7) % 1000003")
  list(GET names ${r1} name)
  string(APPEND js "export function ${name}_${i}(a,b){const v${r2}=a.${name}(b,${r3});"
                   "return v${r2}?{id:${i},k:\"${name}${r3}\"}:null}\n")
endforeach()
file(CONFIGURE OUTPUT ${dir}/_app/immutable/chunks/app.js CONTENT "${js}" @ONLY)
file(CONFIGURE OUTPUT ${dir}/index.html CONTENT [=[<!doctype html>
<html lang="en">
  <head>
    <meta charset="utf-8" />
    <link rel="modulepreload" href="/_app/immutable/chunks/app.js" />
  </head>
  <body>
    <div style="display: contents">
      <script>
        {
          const element = document.currentScript.parentElement;
          import("/_app/immutable/chunks/app.js").then((app) => app.fetch_1(element, {}));
        }
      </script>
    </div>
  </body>
</html>
]=] @ONLY)
