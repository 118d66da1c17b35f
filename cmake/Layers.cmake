# The layers of the house, the folder of each and what each may include. Dependencies point down:
#   api -> ui, protocol -> transport, drives -> language -> platform -> base
# `base` uses nothing but the C++ standard library and the public result codes. Every folder may
# include the public header (include/mirrane). `resources` holds the resource identifiers, for
# the layers that load texts, and the format of the POSIX language modules that the platform
# reads. The reference device (device/) speaks the wire format and uses the system interface,
# never the library's internals above them; its plugin and launcher sit on its core. The
# command-line host (tools/mirrane-share) uses the public API, the bottom layer (base: the text
# codec, host and port text, the wiper of secrets, all on the standard library alone) and the
# small helpers that the tools and the device share (common/, a folder of its own so that the
# device includes nothing from tools/).
#
# Read by the layering check (cmake/CheckLayering.cmake), which fails on an include that points up
# or across; docs/architecture.md names the same layers.
set(MIRRANE_LAYERS base platform language transport drives protocol ui api library
  device plugin launcher share program common resources mirrane)

set(MIRRANE_FOLDER_base src/base)
set(MIRRANE_FOLDER_platform src/platform)
set(MIRRANE_FOLDER_language src/language)
set(MIRRANE_FOLDER_transport src/transport)
set(MIRRANE_FOLDER_drives src/drives)
set(MIRRANE_FOLDER_protocol src/protocol)
set(MIRRANE_FOLDER_ui src/ui)
set(MIRRANE_FOLDER_api src/api)
set(MIRRANE_FOLDER_library src/library)
set(MIRRANE_FOLDER_device device/core)
set(MIRRANE_FOLDER_plugin device/nbdkit-plugin)
set(MIRRANE_FOLDER_launcher device/launcher)
set(MIRRANE_FOLDER_share tools/mirrane-share)
set(MIRRANE_FOLDER_program tools/mirrane-exe)
set(MIRRANE_FOLDER_common common)
set(MIRRANE_FOLDER_resources resources)
set(MIRRANE_FOLDER_mirrane include/mirrane)

set(MIRRANE_USES_base "")
set(MIRRANE_USES_platform base resources)
set(MIRRANE_USES_language platform base resources)
set(MIRRANE_USES_transport language platform base resources)
set(MIRRANE_USES_drives language platform base resources)
set(MIRRANE_USES_protocol transport drives language platform base resources)
set(MIRRANE_USES_ui transport drives language platform base resources)
set(MIRRANE_USES_api ui protocol transport drives language platform base resources)
set(MIRRANE_USES_library api ui protocol transport drives language platform base resources)
set(MIRRANE_USES_device common protocol transport platform base)
set(MIRRANE_USES_plugin device common protocol transport platform base)
set(MIRRANE_USES_launcher device common platform base)
set(MIRRANE_USES_share common base)
set(MIRRANE_USES_program "")
set(MIRRANE_USES_common "")
set(MIRRANE_USES_resources "")
set(MIRRANE_USES_mirrane "")

# The folders where an include by path is looked for, after the including file's own folder, in
# the order the compiler searches them.
set(MIRRANE_INCLUDE_ROOTS src . include)
