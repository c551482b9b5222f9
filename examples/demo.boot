# The demo: the region manager, a peer that asks for a region before it
# exists, and a peer that registers regions.
object  ../manager/shmmgr
object  requester
object  registrar

connect Requester.RequestRegion.RequestInfo.S        SharedMemMgr.RequestRegion.RequestInfo.O
connect Requester.RegisterRegion.SMMSharedMemRegion.S SharedMemMgr.RegisterRegion.SMMSharedMemRegion.O
connect Registrar.RequestRegion.RequestInfo.S        SharedMemMgr.RequestRegion.RequestInfo.O
connect Registrar.RegisterRegion.SMMSharedMemRegion.S SharedMemMgr.RegisterRegion.SMMSharedMemRegion.O
connect SharedMemMgr.SendRegion.SMMSharedMemRegion.S Requester.ReceiveRegion.SMMSharedMemRegion.O
connect SharedMemMgr.SendRegion.SMMSharedMemRegion.S Registrar.ReceiveRegion.SMMSharedMemRegion.O
