# Packs one resource archive; run by the build as
#   cmake -DSOURCE_DIR=... -DNODE_MODULES=... -DCONFIG=... -DROOT_CRT=... -DPUBLIC_PEM=...
#         -DDOMAINS=... -DPAC_CMD=... -DTRAY_LIBRARY=... -DTRAY_ENTRY=... -DSTAGING=... -DOUTPUT=... -DTAR=... -P pack_resources.cmake
#
# The staging directory is rebuilt from scratch every time, so a file removed from the sources
# also leaves the archive. The archive holds regular files only, with neutral metadata (mode 0,
# owner 0, mtime 0) and names sorted, so the same inputs give the same bytes.
cmake_minimum_required(VERSION 3.25)

foreach(var SOURCE_DIR NODE_MODULES CONFIG ROOT_CRT PUBLIC_PEM DOMAINS PAC_CMD TRAY_LIBRARY TRAY_ENTRY STAGING OUTPUT TAR)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "pack_resources: ${var} is not set")
  endif()
endforeach()

file(REMOVE_RECURSE ${STAGING})
file(MAKE_DIRECTORY ${STAGING})

# Committed resources; dot files (editor and VCS leftovers) are never resources.
file(COPY ${SOURCE_DIR}/ DESTINATION ${STAGING} REGEX "/\\.[^/]*$" EXCLUDE)

# Deployment values take the place of whatever the source tree holds under these names.
file(MAKE_DIRECTORY ${STAGING}/certs)
file(COPY_FILE ${CONFIG} ${STAGING}/config.json)
file(COPY_FILE ${ROOT_CRT} ${STAGING}/certs/root.crt)
file(COPY_FILE ${PUBLIC_PEM} ${STAGING}/certs/public.pem)

# The blocked-domain list, generated from third_party/gfwlist/ and data/domains-extra.txt.
file(MAKE_DIRECTORY ${STAGING}/data)
file(COPY_FILE ${DOMAINS} ${STAGING}/data/domains.txt)

# The system-proxy helper the client installs at run time (tools/pac-cmd/).
file(MAKE_DIRECTORY ${STAGING}/helpers)
file(COPY_FILE ${PAC_CMD} ${STAGING}/helpers/pac-cmd)

# The native tray library, which the client writes to its data directory at every start,
# under the entry TRAY_ENTRY (a Windows DLL or a Linux shared object).
file(MAKE_DIRECTORY ${STAGING}/systray)
file(COPY_FILE ${TRAY_LIBRARY} ${STAGING}/${TRAY_ENTRY})

# Front-end package files, unchanged, at the paths the web pages link to.
set(sb web/static/sb)
set(vendor_files
  startbootstrap-sb-admin-2/dist/css/sb-admin-2.min.css    ${sb}/dist/css/sb-admin-2.min.css
  startbootstrap-sb-admin-2/dist/js/sb-admin-2.min.js      ${sb}/dist/js/sb-admin-2.min.js
  bootstrap/dist/css/bootstrap.min.css                     ${sb}/vendor/bootstrap/css/bootstrap.min.css
  bootstrap/dist/js/bootstrap.min.js                       ${sb}/vendor/bootstrap/js/bootstrap.min.js
  font-awesome/css/font-awesome.min.css                    ${sb}/vendor/font-awesome/css/font-awesome.min.css
  font-awesome/css/font-awesome.css.map                    ${sb}/vendor/font-awesome/css/font-awesome.css.map
  font-awesome/fonts/FontAwesome.otf                       ${sb}/vendor/font-awesome/fonts/FontAwesome.otf
  jquery/dist/jquery.min.js                                ${sb}/vendor/jquery/jquery.min.js
  metismenu/dist/metisMenu.min.css                         ${sb}/vendor/metisMenu/metisMenu.min.css
  metismenu/dist/metisMenu.min.js                          ${sb}/vendor/metisMenu/metisMenu.min.js
  # The shims old Internet Explorer needs for HTML5 elements and media queries, served from
  # here rather than a public CDN: a browser that old cannot check a remote script's integrity.
  html5shiv/dist/html5shiv.min.js                          web/static/vendor/html5shiv.min.js
  respond.js/dest/respond.min.js                           web/static/vendor/respond.min.js)
foreach(ext eot svg ttf woff woff2)
  list(APPEND vendor_files
    bootstrap/dist/fonts/glyphicons-halflings-regular.${ext}
    ${sb}/vendor/bootstrap/fonts/glyphicons-halflings-regular.${ext}
    font-awesome/fonts/fontawesome-webfont.${ext}
    ${sb}/vendor/font-awesome/fonts/fontawesome-webfont.${ext})
endforeach()

list(LENGTH vendor_files count)
math(EXPR last "${count} - 1")
foreach(i RANGE 0 ${last} 2)
  math(EXPR j "${i} + 1")
  list(GET vendor_files ${i} from)
  list(GET vendor_files ${j} to)
  if(NOT EXISTS ${NODE_MODULES}/${from})
    message(FATAL_ERROR "pack_resources: ${from} is missing from the installed front-end packages")
  endif()
  get_filename_component(to_dir ${STAGING}/${to} DIRECTORY)
  file(MAKE_DIRECTORY ${to_dir})
  file(COPY_FILE ${NODE_MODULES}/${from} ${STAGING}/${to})
endforeach()

file(GLOB_RECURSE entries LIST_DIRECTORIES false RELATIVE ${STAGING} ${STAGING}/*)
list(SORT entries)
list(JOIN entries "\n" listing)
file(WRITE ${STAGING}.list "${listing}\n")

get_filename_component(out_dir ${OUTPUT} DIRECTORY)
file(MAKE_DIRECTORY ${out_dir})
# Written beside the target and renamed, so a failed run never leaves a half archive behind
# that the build would take as up to date.
execute_process(
  COMMAND ${TAR} --format=ustar --owner=0 --group=0 --numeric-owner --mode=0 --mtime=@0
          --no-recursion --dereference -C ${STAGING} -cf ${OUTPUT}.tmp -T ${STAGING}.list
  RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  file(REMOVE ${OUTPUT}.tmp)
  message(FATAL_ERROR "pack_resources: tar failed (${rc})")
endif()
file(RENAME ${OUTPUT}.tmp ${OUTPUT})
