// Objective-C has one class namespace per process. A host that loads both of our formats, or two
// versions of one, would get two classes of one name and use either of them (with another layout,
// a crash). Every class we define is named through LYREBEND_OBJC_CLASS, which puts the build's
// identity and version in front: LYREBEND_OBJC_PREFIX, set per build (Lyrebend_VST3_1_0_0_, ...).
#pragma once

#ifndef LYREBEND_OBJC_PREFIX
 #error "LYREBEND_OBJC_PREFIX (the build's identity and version) names this build's Objective-C classes"
#endif

#define LYREBEND_OBJC_JOIN_(prefix, name) prefix##name
#define LYREBEND_OBJC_JOIN(prefix, name)  LYREBEND_OBJC_JOIN_(prefix, name)
#define LYREBEND_OBJC_CLASS(name)         LYREBEND_OBJC_JOIN (LYREBEND_OBJC_PREFIX, name)
