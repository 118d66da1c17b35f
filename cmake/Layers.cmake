# The layers of the house and what each may include. Dependencies point down:
#   api -> ui, protocol -> transport, drives -> language -> platform -> base
# `base` uses nothing but the C++ standard library and the public result codes. Every folder may
# include the public header (include/mirrane). `resources` holds the resource identifiers, for
# the layers that load texts. The reference device and its tool speak the wire format and use
# the system interface, never the library's internals above them.
#
# Read by the build (each library target sees only the folders it may use) and by the layering
# check (a test fails on an include that points up).
set(MIRRANE_LAYERS base platform language transport drives protocol ui api library device tools share common)
set(MIRRANE_USES_base "")
set(MIRRANE_USES_platform base)
set(MIRRANE_USES_language platform base resources)
set(MIRRANE_USES_transport language platform base resources)
set(MIRRANE_USES_drives language platform base resources)
set(MIRRANE_USES_protocol transport drives language platform base resources)
set(MIRRANE_USES_ui transport drives language platform base resources)
set(MIRRANE_USES_api ui protocol transport drives language platform base resources)
set(MIRRANE_USES_library api ui protocol transport drives language platform base resources)
set(MIRRANE_USES_device protocol transport platform base)
set(MIRRANE_USES_tools common device protocol transport platform base)
# The command-line host uses the public API alone, and the small helpers that both tools share.
set(MIRRANE_USES_share common)
set(MIRRANE_USES_common "")

# Where a layer's folder is: src/<layer> for the library, <layer> at the top for the others.
set(MIRRANE_FOLDER_share tools/mirrane-share)
set(MIRRANE_FOLDER_common tools/common)
function(mirrane_layer_folder layer root out)
  if(DEFINED MIRRANE_FOLDER_${layer})
    set(${out} ${root}/${MIRRANE_FOLDER_${layer}} PARENT_SCOPE)
  elseif(IS_DIRECTORY ${root}/src/${layer})
    set(${out} ${root}/src/${layer} PARENT_SCOPE)
  else()
    set(${out} ${root}/${layer} PARENT_SCOPE)
  endif()
endfunction()
