# Native routines reached by symbol name rather than through the
# registration tables, resolved once here instead of on every call.
.native <- new.env(parent = emptyenv())

.onLoad <- function(libname, pkgname) {
  for (sym in c("glmBiasChecked", "brStep", "brFamilyStep", "brFamilyEta", "brFamilyScratch",
                "brFamilyWeights", "brFamilyStart", "brLoop", "glmRows", "glmPatternRows", "rowScan", "rowTable", "patternTotals", "patternMeanTotals",
                "brFilled", "brFilledDeferred",
                "groupedQR", "negbinMoments", "chunkSums", "glmObjectRows", "glmPatternObject", "brRowsCheck",
                "brJointPoint", "brJointEnd", "brJointPeak", "brJointEnds", "brStockFunctions",
                "brIdentical", "brRowsObject", "brDeferred"))
    assign(sym, getNativeSymbolInfo(sym, PACKAGE = "Brolvane"), envir = .native)
}

.onUnload <- function(libpath) {
  glmBiasRelease()
  # a fit's deferred QR, effects, vectors of the rows and effects' names read their values
  # through this library, even once written out: it stays loaded once one
  # has been made, and a reload finds it loaded
  if (!.Call(.native$brDeferred, NULL))
    library.dynam.unload("Brolvane", libpath)
}
