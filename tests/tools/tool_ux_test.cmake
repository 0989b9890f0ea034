# The tool as a user meets it: usage, bad values, missing files, frames too small to run, outputs
# only on success, an image in and an annotated PNG out, a video in and one JSON line per frame.
# -DTOOL= the tool, -DMODEL= the face detector container, -DWORK_DIR= scratch, -DPYTHON= python3
# with OpenCV (to write the test images), -DVIDEO= a video.
file(REMOVE_RECURSE ${WORK_DIR})
file(MAKE_DIRECTORY ${WORK_DIR})

# run(expected_rc stdout_pattern stderr_pattern args...)
function(run rc out_re err_re)
  execute_process(COMMAND ${TOOL} ${ARGN} RESULT_VARIABLE got OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT got EQUAL rc)
    message(FATAL_ERROR "tarvik ${ARGN}: exit ${got}, expected ${rc}\nstdout: ${out}\nstderr: ${err}")
  endif()
  if(NOT out MATCHES "${out_re}")
    message(FATAL_ERROR "tarvik ${ARGN}: stdout does not match '${out_re}':\n${out}")
  endif()
  if(NOT err MATCHES "${err_re}")
    message(FATAL_ERROR "tarvik ${ARGN}: stderr does not match '${err_re}':\n${err}")
  endif()
  if(err MATCHES "OpenCV|terminate called")
    message(FATAL_ERROR "tarvik ${ARGN}: OpenCV noise or an uncaught exception:\n${err}")
  endif()
endfunction()

function(expect_no_outputs dir)
  file(GLOB left ${dir}/*)
  if(left)
    message(FATAL_ERROR "files left behind after a failure: ${left}")
  endif()
endfunction()

run(0 "usage: tarvik.*--rotate 0\\|90\\|180\\|270.*\\(default 0\\)" "^$" --help)
run(2 "^$" "--rotate 45: expected 0, 90, 180 or 270" --rotate 45)
run(2 "^$" "--device 2: expected 0 or 1" --device 2)
run(2 "^$" "--detect-every x: expected a whole number from 1" --detect-every x)
run(2 "^$" "unknown option --frobnicate" --frobnicate)
run(2 "^$" "--out needs a value" --out)
run(1 "^$" "input \"${WORK_DIR}/none.avi\" does not exist" --input ${WORK_DIR}/none.avi --model ${MODEL})
run(1 "^$" "model container \"${WORK_DIR}/none.omc\" does not exist" --model ${WORK_DIR}/none.omc)

execute_process(COMMAND ${PYTHON} -c "
import cv2, numpy as np, sys
d = sys.argv[1]
cv2.imwrite(d + '/tiny.png', np.full((10, 10, 3), 90, np.uint8))
cv2.imwrite(d + '/wide.png', np.full((10, 20, 3), 90, np.uint8))
cv2.imwrite(d + '/frame.png', np.full((64, 96, 3), 90, np.uint8))
" ${WORK_DIR} RESULT_VARIABLE made)
if(NOT made EQUAL 0)
  message(FATAL_ERROR "could not write the test images")
endif()

run(1 "^$" "frame 0 is 10 x 10 pixels: the loop needs at least 16 x 2"
    --input ${WORK_DIR}/tiny.png --model ${MODEL} --out ${WORK_DIR}/tiny)
expect_no_outputs(${WORK_DIR}/tiny)
run(1 "^$" "frame 0 is 20 x 10 pixels: the loop needs at least 16 x 16"
    --input ${WORK_DIR}/wide.png --model ${MODEL} --rotate 90 --out ${WORK_DIR}/wide)
expect_no_outputs(${WORK_DIR}/wide)

# An image: an annotated PNG and one JSON line, in a folder that did not exist.
run(0 "wrote ${WORK_DIR}/a/b/demo.png" "" --input ${WORK_DIR}/frame.png --model ${MODEL} --out ${WORK_DIR}/a/b)
if(NOT EXISTS ${WORK_DIR}/a/b/demo.png OR EXISTS ${WORK_DIR}/a/b/demo.mp4)
  message(FATAL_ERROR "an image input must give demo.png and no video")
endif()
file(STRINGS ${WORK_DIR}/a/b/demo.jsonl lines)
list(LENGTH lines n)
if(NOT n EQUAL 1)
  message(FATAL_ERROR "one JSON line expected for an image, got ${n}")
endif()

# A video: one line per frame, tracker frames carry the tracker's peak, the table lists every stage.
run(0 "detection .*tracking .*box smoothing .*history .*frames per second" ""
    --input ${VIDEO} --model ${MODEL} --max-frames 12 --out ${WORK_DIR}/video)
file(STRINGS ${WORK_DIR}/video/demo.jsonl lines)
list(LENGTH lines n)
if(NOT n EQUAL 12)
  message(FATAL_ERROR "12 JSON lines expected, got ${n}")
endif()
list(GET lines 0 first)
list(GET lines 1 second)
if(NOT first MATCHES "\"source\":\"detector\"" OR NOT second MATCHES "\"source\":\"tracker\"")
  message(FATAL_ERROR "frame 0 must be a detection frame and frame 1 a tracking frame:\n${first}\n${second}")
endif()
if(second MATCHES "\"tracker\":\\[\\{" AND NOT second MATCHES "\"peak\":")
  message(FATAL_ERROR "a tracker box must carry its peak:\n${second}")
endif()
file(SIZE ${WORK_DIR}/video/demo.mp4 size)
if(size LESS 1000)
  message(FATAL_ERROR "demo.mp4 is ${size} bytes")
endif()

# The factory's "Detection" and "TouchDetection": objects with their names, the touched object.
run(2 "^$" "--detector cube: expected letterbox, stretch or multitask" --detector cube)
run(2 "^$" "--touch 3: expected X,Y, two whole numbers from 0" --touch 3)
get_filename_component(models ${MODEL} DIRECTORY)
get_filename_component(data ${VIDEO} DIRECTORY)
if(EXISTS ${models}/multitask_tiny.omc AND EXISTS ${models}/touchDetection.omc)
  foreach(device 1 0)
    run(0 "wrote ${WORK_DIR}/multitask${device}/demo.png" "" --input ${data}/messi5.jpg --detector multitask
        --model ${models}/multitask_tiny.omc --touch 280,200 --device ${device} --out ${WORK_DIR}/multitask${device})
    file(READ ${WORK_DIR}/multitask${device}/demo.jsonl line)
    # The player (a person) is found, and the touch on his shirt returns a box round him.
    if(NOT line MATCHES "\"objects\":\\[\\{\"box\":\\[[0-9.,]+\\],\"label\":1,\"name\":\"person\",\"conf\":0\\.[0-9]+\\}"
       OR NOT line MATCHES "\"touch\":\\{\"box\":\\[[0-9.]+,[0-9.]+,4[0-9][0-9]\\.[0-9],3[0-9][0-9]\\.[0-9]\\]")
      message(FATAL_ERROR "device ${device}: objects and touch expected in the JSON line:\n${line}")
    endif()
  endforeach()
endif()
