# Writes the stand-in page (script mode): the loading screen, used when the page is not built
# with npm (-DKOLV_BUILD_UI=OFF) or not there yet.
#   cmake -DOUT_DIR=<folder> -P placeholder_page.cmake
file(MAKE_DIRECTORY "${OUT_DIR}/assets")
file(WRITE "${OUT_DIR}/index.html.new" [=[<!doctype html>
<html lang="bn">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1.0">
<title>ORVA Download Manager</title>
<link rel="stylesheet" href="./assets/style.css">
<script type="module" src="./assets/app.js"></script>
</head>
<body><div id="root"><div class="loading">ORVA Download Manager…</div></div></body>
</html>
]=])
file(WRITE "${OUT_DIR}/assets/app.js.new" [=[// Stand-in page: the loading screen only. Messages from the program are accepted and dropped.
window.__kolvReceive = window.__kolvReceive || function () {};
]=])
file(WRITE "${OUT_DIR}/assets/style.css.new" [=[html, body, #root { height: 100%; margin: 0; }
.loading { display: flex; height: 100%; align-items: center; justify-content: center;
  font-family: sans-serif; color: #888; }
]=])
foreach(f index.html assets/app.js assets/style.css)
  file(COPY_FILE "${OUT_DIR}/${f}.new" "${OUT_DIR}/${f}" ONLY_IF_DIFFERENT)
  file(REMOVE "${OUT_DIR}/${f}.new")
endforeach()
