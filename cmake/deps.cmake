# Third-party libraries, all from the system's -dev packages.
find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)
find_package(OpenCV 4 REQUIRED COMPONENTS core imgproc imgcodecs features2d flann calib3d)
find_package(Eigen3 3.3 REQUIRED NO_MODULE)
find_package(GDAL REQUIRED)
find_package(nlohmann_json REQUIRED)
find_package(OpenSSL REQUIRED COMPONENTS Crypto)
pkg_check_modules(PROJ REQUIRED IMPORTED_TARGET proj)
pkg_check_modules(GEOS REQUIRED IMPORTED_TARGET geos)
pkg_check_modules(LIBZIP REQUIRED IMPORTED_TARGET libzip)
pkg_check_modules(EXIV2 REQUIRED IMPORTED_TARGET exiv2)
find_package(Ceres REQUIRED)
pkg_check_modules(QHULL REQUIRED IMPORTED_TARGET qhull_r)
pkg_check_modules(MAXFLOW REQUIRED IMPORTED_TARGET maxflow)
pkg_check_modules(ICU REQUIRED IMPORTED_TARGET icu-uc)
pkg_check_modules(NANOFLANN REQUIRED IMPORTED_TARGET nanoflann)
pkg_check_modules(OPENCL REQUIRED IMPORTED_TARGET OpenCL)
find_package(meshoptimizer REQUIRED)
find_path(CHOLMOD_INCLUDE_DIR cholmod.h PATH_SUFFIXES suitesparse REQUIRED)
find_library(CHOLMOD_LIBRARY cholmod REQUIRED)
find_library(UMFPACK_LIBRARY umfpack REQUIRED)
# The photo conversion (HEIF/AVIF decoding, camera raw development): libraries only, their
# headers sit in the system include folder, so no compile flag changes.
find_library(LIBHEIF_LIBRARY heif REQUIRED)
find_library(LIBRAW_LIBRARY raw_r REQUIRED)
# CGAL (header-only) for the closed mesher and the hole filling; GMP and MPFR behind its
# exact predicates.
find_package(CGAL 5.5 REQUIRED)
