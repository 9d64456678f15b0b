include $(BR2_EXTERNAL_MTDTEXT_PATH)/mtdtext/mtdtext.mk
