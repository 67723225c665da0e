# Native routines reached by symbol name rather than through the
# registration tables, resolved once here instead of on every call.
.native <- new.env(parent = emptyenv())

.onLoad <- function(libname, pkgname) {
  for (sym in c("glmBiasChecked", "brStep", "brFamilyStep", "brFamilyEta", "brFamilyScratch",
                "brFamilyWeights", "brFamilyStart", "brLoop", "glmRows", "glmPatternRows", "rowScan", "rowTable", "patternTotals", "patternMeanTotals",
                "groupedQR", "negbinMoments", "chunkSums", "glmObjectRows", "glmPatternObject", "brRowsCheck",
                "brJointPoint", "brJointEnd", "brJointPeak", "brJointEnds", "brStockFunctions",
                "brIdentical", "brRowsObject"))
    assign(sym, getNativeSymbolInfo(sym, PACKAGE = "Brolvane"), envir = .native)
}

.onUnload <- function(libpath) {
  glmBiasRelease()
  library.dynam.unload("Brolvane", libpath)
}
