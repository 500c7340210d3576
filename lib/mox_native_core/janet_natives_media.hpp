#pragma once
// Registration tables of the canvas, scene, geometry and media natives; the VM host puts
// each into every VM's mox environment.

#include <janet.h>

extern const JanetReg mox_canvas_natives[];
extern const JanetReg mox_scene_natives[];
extern const JanetReg mox_geometry_natives[];
extern const JanetReg mox_media_natives[];
