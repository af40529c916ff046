# The optimised builds are hardened as Debian's dpkg-buildflags does with
# hardening=+all: stack protector, fortified libc calls, control-flow
# protection, PIE, and full RELRO with immediate binding. Sanitizer and fuzzing
# trees bring their own instrumentation and are left as they are.

if(KAVLO_SANITIZE OR KAVLO_TSAN OR KAVLO_FUZZ)
  return()
endif()

set(kavlo_optimized "$<CONFIG:Release,RelWithDebInfo,MinSizeRel>")
target_compile_options(kavlo_flags INTERFACE
  "$<${kavlo_optimized}:-fstack-protector-strong;-fcf-protection;-fPIE;-Wformat;-Werror=format-security>")
# _FORTIFY_SOURCE needs optimisation; a compiler that already defines it keeps ours.
target_compile_options(kavlo_flags INTERFACE "$<${kavlo_optimized}:-U_FORTIFY_SOURCE;-D_FORTIFY_SOURCE=2>")
target_link_options(kavlo_flags INTERFACE "$<${kavlo_optimized}:-pie;LINKER:-z,relro;LINKER:-z,now>")
