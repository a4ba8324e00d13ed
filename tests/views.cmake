# Traffic views: conversion, formatting, wrapping and the view widget.
keldora_test(tst_ansicodec SOURCES tst_ansicodec.cpp)
keldora_test(tst_trafficformat SOURCES tst_trafficformat.cpp)
keldora_test(tst_wrappedtext SOURCES tst_wrappedtext.cpp)
keldora_test(tst_trafficview SOURCES tst_trafficview.cpp GUI)
keldora_test(tst_bytestore SOURCES tst_bytestore.cpp)
keldora_test(tst_trafficsave SOURCES tst_trafficsave.cpp)
